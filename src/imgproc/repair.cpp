// Repair of scanner JPEG streams whose frame header gives a zero or too large height.
//
// Some scanners write height 0 and the real line count in a DNL segment after the scan data
// (libjpeg does not support DNL), others declare a full page and send fewer lines. Both are
// made decodable by writing a height into the frame header: the DNL count if there is one,
// otherwise the largest number of whole MCU rows that still decodes. That search relies on
// the decoder failing on a stream that ends early rather than filling it with grey.
#include "imgproc/jpeg_codec.h"

namespace pelorix::imgproc {

namespace {

inline uint8_t at(std::string_view d, size_t i) { return uint8_t(d[i]); }

void writeHeight(std::string& work, long long sofPos, int height) {
  work[size_t(sofPos) + 5] = char((height >> 8) & 0xFF);
  work[size_t(sofPos) + 6] = char(height & 0xFF);
}

// A trial only needs to know whether the rows decode; the entropy decoding is the same at
// any scale, so it runs at 1/8 and keeps no pixels.
core::Status trialDecode(std::string_view work) {
  jpegDecodeOptions opt;
  opt.scaleDenom = 8;
  opt.finish = false;
  opt.keepPixels = false;
  auto r = decodeJPEGWith(work, opt);
  if (!r) return r.error();
  return core::OK();
}

core::Result<Image> fullDecodeToHeight(std::string_view work) {
  jpegDecodeOptions opt;
  opt.finish = false;
  auto r = decodeJPEGWith(work, opt);
  if (!r) return r.error();
  return std::move(r->img);
}

}  // namespace

SOFInfo parseJPEGSOF(std::string_view d) {
  SOFInfo r;
  const size_t n = d.size();
  if (n < 20 || at(d, 0) != 0xFF || at(d, 1) != 0xD8) return r;
  size_t i = 2;
  while (n - i >= 4) {
    if (at(d, i) != 0xFF) {
      i++;  // stray bytes between segments
      continue;
    }
    while (i < n && at(d, i) == 0xFF) i++;
    if (i >= n) break;
    const uint8_t code = at(d, i);
    if (code == 0x00 || code == 0xD9) break;
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      i++;
      continue;
    }
    if (n - i < 3) break;
    const size_t len = (size_t(at(d, i + 1)) << 8) | at(d, i + 2);
    if (len < 2) break;
    const size_t end = i + 1 + len;
    if (end > n) break;
    if ((code == 0xC0 || code == 0xC1 || code == 0xC2) && len >= 8) {
      r.sofPos = (long long)i - 1;
      r.height = (int(at(d, i + 4)) << 8) | at(d, i + 5);
      r.width = (int(at(d, i + 6)) << 8) | at(d, i + 7);
      const int count = at(d, i + 8);
      int vmax = 1;
      for (int c = 0; c < count; c++) {
        const size_t p = i + 9 + size_t(c) * 3;
        if (p + 3 > end) break;
        const int v = at(d, p + 1) & 0x0F;
        if (v > vmax && v <= 4) vmax = v;
      }
      r.mcuHeight = 8 * vmax;
    }
    if (code == 0xDA) {
      r.scanStart = end;
      break;
    }
    i = end;
  }
  r.found = r.sofPos >= 0 && r.width >= 1 && r.scanStart > 0;
  return r;
}

core::Result<Image> repairScannerJPEG(std::string_view data) {
  auto stream = repairedScannerStream(data);
  if (!stream) return stream.error();
  return fullDecodeToHeight(*stream);
}

core::Result<std::string> repairedScannerStream(std::string_view data) {
  const SOFInfo sof = parseJPEGSOF(data);
  if (!sof.found) return core::Error("SOF header not found");

  std::string work(data);
  const size_t n0 = work.size();
  if (!(n0 >= 2 && at(work, n0 - 2) == 0xFF && at(work, n0 - 1) == 0xD9)) work += "\xFF\xD9";

  int declared = sof.height;
  for (size_t i = sof.scanStart; i + 6 <= work.size();) {
    if (at(work, i) != 0xFF) {
      i++;
      continue;
    }
    const uint8_t next = at(work, i + 1);
    if (next == 0x00) {
      i += 2;
      continue;
    }
    if (next == 0xD9) break;
    if (next == 0xDC && at(work, i + 2) == 0x00 && at(work, i + 3) == 0x04) {
      const int lines = (int(at(work, i + 4)) << 8) | at(work, i + 5);
      if (lines == 0 || lines > 32000) break;
      std::string candidate = work.substr(0, i) + work.substr(i + 6);
      writeHeight(candidate, sof.sofPos, lines);
      if (trialDecode(candidate)) return candidate;
      work = std::move(candidate);
      declared = lines;
      break;
    }
    i++;
  }

  // A declared page beyond the decoder's pixel limit is refused outright: the search below
  // would otherwise crop it to whatever height fits under the limit.
  if (declared >= 1 && uint64_t(sof.width) * uint64_t(declared) > kMaxDecodePixels)
    return core::Error(fmt::format("изображение слишком большое: {}x{}", sof.width, declared));

  const int mcu = sof.mcuHeight;
  const int rowBound = declared >= 1 ? (declared + mcu - 1) / mcu : 1200;

  writeHeight(work, sof.sofPos, mcu);
  if (auto probe = trialDecode(work); !probe) return probe.error();

  auto trialHeight = [&](int m) {
    const int h = m * mcu;
    return (declared >= 1 && declared < h) ? declared : h;
  };
  int best = 0;
  for (int low = 1, high = rowBound; low <= high;) {
    const int m = low + (high - low) / 2;
    writeHeight(work, sof.sofPos, trialHeight(m));
    if (trialDecode(work)) {
      best = m;
      low = m + 1;
    } else {
      high = m - 1;
    }
  }
  if (best == 0) return core::Error("unable to recover scanner JPEG");
  writeHeight(work, sof.sofPos, trialHeight(best));
  return work;
}

}  // namespace pelorix::imgproc
