#!/usr/bin/env bash
# Makes the page fixtures with ImageMagick and the DejaVu fonts (Debian's imagemagick and
# fonts-dejavu-core), so the page tests read images that our own code did not draw. The
# fixtures are committed; run this only to change them. A4 at 150 dpi unless said otherwise.
set -euo pipefail
cd "$(dirname "$0")"
W=1240 H=1754
paper="gray(95%)"
noise=(-attenuate 0.5 +noise Gaussian)
lorem=$'Акт сверки взаимных расчётов за третий квартал\nмежду ООО «Северный ветер» и ИП Кузнецова А. В.\nПо данным поставщика задолженность составляет\n125 400 рублей 00 копеек. Просим подписать акт\nи вернуть один экземпляр в течение пяти дней.\nInvoice 2024-117, payment due within 14 days.\nС уважением, бухгалтерия.'

# Pages that are empty to a reader: the backs of one-sided sheets.
convert -size ${W}x${H} xc:"$paper" "${noise[@]}" -colorspace Gray -quality 80 blank_noise.jpg
# Bleed-through: the front's text, mirrored and faint, as a thin sheet shows it from behind.
convert -size ${W}x${H} xc:"$paper" -font DejaVu-Sans -pointsize 22 -fill "gray(86%)" \
  -annotate +140+260 "$lorem" -annotate +140+900 "$lorem" -flop "${noise[@]}" -colorspace Gray -quality 80 blank_bleed.jpg
# Punch holes (the dark lid shows through) and dust.
convert -size ${W}x${H} xc:"$paper" -fill "gray(15%)" \
  -draw "circle 70,620 70,638" -draw "circle 70,1130 70,1148" \
  -draw "point 400,300" -draw "point 401,300" -draw "point 900,1500" -draw "point 650,820" \
  "${noise[@]}" -colorspace Gray -quality 80 blank_holes.jpg

# Nearly empty pages that must be kept.
convert -size ${W}x${H} xc:"$paper" -font DejaVu-Sans -pointsize 26 -fill "gray(10%)" \
  -annotate +520+880 "Приложение 2" "${noise[@]}" -colorspace Gray -quality 80 keep_short_line.jpg
convert -size ${W}x${H} xc:"$paper" -fill none -stroke "rgb(30,40,120)" -strokewidth 2 \
  -draw "path 'M 760,1420 C 790,1350 820,1470 850,1400 S 900,1380 930,1430 S 990,1370 1010,1410'" \
  "${noise[@]}" -quality 80 keep_signature.jpg

# Nearly empty pages whose few marks form one compact group, and empty ones whose marks do not.
# A page that carries only its number, low in the bottom margin as a printer puts it.
convert -size ${W}x${H} xc:"$paper" -font DejaVu-Sans -pointsize 22 -fill "gray(12%)" \
  -annotate +610+1665 "7" "${noise[@]}" -colorspace Gray -quality 80 keep_page_number.jpg
# Only the date a clerk stamped on receipt, in violet ink, a little askew.
convert -size ${W}x${H} xc:"$paper" -fill "rgb(90,60,160)" -font DejaVu-Sans -pointsize 15 \
  -draw "rotate -3 text 900,300 '12.03.2027'" "${noise[@]}" -quality 80 keep_date_stamp.jpg
# A tick in the margin beside where a form's box would be.
convert -size ${W}x${H} xc:"$paper" -fill none -stroke "rgb(20,30,110)" -strokewidth 2 \
  -draw "polyline 300,900 307,909 322,889" "${noise[@]}" -quality 80 keep_tick.jpg
# Dust scattered over the glass: specks of two or three pixels, far apart.
convert -size ${W}x${H} xc:"$paper" -fill "gray(20%)" \
  -draw "rectangle 300,400 301,401" -draw "rectangle 820,610 822,611" -draw "rectangle 505,1190 506,1192" \
  -draw "rectangle 960,1420 961,1421" -draw "rectangle 190,1010 191,1011" -draw "rectangle 700,260 702,262" \
  -draw "rectangle 1040,880 1041,881" -draw "rectangle 420,1560 421,1561" \
  "${noise[@]}" -colorspace Gray -quality 80 blank_dust.jpg
# The lid's shadow along the sheet's right edge.
convert -size ${W}x${H} xc:"$paper" \( -size 30x${H} gradient:"gray(95%)-gray(35%)" -rotate 90 -resize 30x${H}\! \) \
  -gravity east -composite "${noise[@]}" -colorspace Gray -quality 80 blank_shadow.jpg

# A text page turned by known angles (ImageMagick turns clockwise for positive angles), on a
# white lid and on a black feeder backing.
convert -size ${W}x${H} xc:white -font DejaVu-Sans -pointsize 24 -fill black \
  -annotate +120+200 "$lorem" -annotate +120+600 "$lorem" -annotate +120+1000 "$lorem" straight.png
for a in -7.5 -2 0.8 4.3 9; do
  convert straight.png -background white -rotate "$a" -gravity center -extent ${W}x${H} \
    -colorspace Gray -quality 75 "skew_white_${a}.jpg"
done
for a in -3.2 6; do
  convert straight.png -background black -rotate "$a" -bordercolor black -border 40 \
    -colorspace Gray -quality 75 "skew_black_${a}.jpg"
done
# Turned further than the feeder's guides usually let a sheet go, up to 15 degrees.
for a in 12.5 -14.6; do
  convert straight.png -background white -rotate "$a" -gravity center -extent ${W}x${H} \
    -colorspace Gray -quality 75 "skew_white_${a}.jpg"
done
# A page printed 1.65 degrees off and then fed 9 degrees askew: its text lines stand at 10.65.
convert straight.png -background white -rotate 1.65 -gravity center -extent ${W}x${H} +gravity \
  -background black -rotate 9 -bordercolor black -border 40 -colorspace Gray -quality 75 "skew_black_10.65.jpg"
# On grey backings, from a mid-grey feeder to a light grey lid close to the paper.
for c in "50 -13.3" "65 -6.4" "78 11.3" "85 2.7"; do
  set -- $c
  convert straight.png -background "gray($1%)" -rotate "$2" -bordercolor "gray($1%)" -border 40 \
    -colorspace Gray -quality 75 "skew_grey$1_$2.jpg"
done
# A page printed 1.65 degrees off, fed 9 degrees askew on a light grey lid, whose edge shows
# as a darker line.
for c in "85 1.65 9 10.65"; do
  set -- $c
  convert straight.png -background white -rotate "$2" -gravity center -extent ${W}x${H} +gravity \
    -bordercolor "gray(45%)" -border 2 -background "gray($1%)" -rotate "$3" -bordercolor "gray($1%)" -border 40 \
    -colorspace Gray -quality 75 "skew_greyedge$1_$4.jpg"
done
rm -f straight.png

# A Russian page at 300 dpi for text recognition.
convert -size 2480x3508 xc:white -font DejaVu-Sans -pointsize 40 -fill black \
  -annotate +250+400 "Договор поставки № 17" \
  -annotate +250+520 "Поставщик обязуется передать покупателю товар" \
  -annotate +250+600 "в количестве и сроки, указанные в приложении." \
  -annotate +250+700 "Invoice total: 1250 EUR" -colorspace Gray -quality 85 ocr_russian.jpg

# A full A4 page of text at 300 dpi (what the recognition benchmark reads).
dense=""
for i in $(seq 1 6); do dense+="$lorem"$'\n'; done
convert -size 2480x3508 xc:white -font DejaVu-Sans -pointsize 30 -fill black -interline-spacing 12 \
  -annotate +200+250 "$dense" -colorspace Gray -quality 85 ocr_dense.jpg

# A two-column page (a narrow gutter, words cut at line ends) and a short Russian letter, at
# 300 dpi, for the text layer read back by pdftotext; tests/pdf/text_layer_reading_test.cpp
# holds the same lines as its ground truth.
left=$'The river town of Ashford grew\nslowly through the long winter. Its\nmerchants kept their shops open be-\nside the frozen harbour, and each\nmorning the bakers sold warm bread\nto fishermen who waited for the ice\nto break. When spring finally came,\nthe whole community gathered near\nthe old stone bridge to celebrate\nthe return of the boats and the\nfirst fresh catch of the season.'
right=$'Visitors who travel there today\nfind a quiet harbour with painted\nhouses and narrow streets. The mu-\nseum near the market describes the\nhistory of the fishing fleet, and a\nsmall library keeps letters written\nby sailors to their families. Most\nguests stay for a weekend, walking\nalong the coast and tasting the fa-\nmous smoked fish sold at the pier\nevery Saturday before noon.'
convert -size 2480x1150 xc:white -font DejaVu-Serif -pointsize 50 -fill black -interline-spacing 10 \
  -annotate +200+200 "$left" -annotate +1250+200 "$right" -colorspace Gray -quality 70 ocr_columns.jpg
letter=$'Директору ООО «Северный ветер»\nКузнецову А. В.\nот бухгалтера Смирновой Е. П.\n\nЗаявление\n\nПрошу предоставить мне ежегодный оплачиваемый\nотпуск с 12 июля 2027 г. на 14 календарных дней.\n\n5 июля 2027 г.            Смирнова'
convert -size 2480x1400 xc:white -font DejaVu-Sans -pointsize 34 -fill black -interline-spacing 12 \
  -annotate +250+200 "$letter" -colorspace Gray -quality 70 ocr_letter.jpg
