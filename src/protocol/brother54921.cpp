/*
 * Drives a network scanner over one raw TCP connection and turns the bytes it sends back into JPEG
 * pages. Both the probe and the scan first read the greeting line, then ask for a lease that
 * reports the sensor state and the granted sizes; the scan goes on to send its command and passes
 * the connection to a record reader. That reader collects image records in a page buffer and hands
 * each finished page to the caller's callback. One BufReader has to serve a whole session, because
 * it may already hold bytes taken off the socket. Results pair the page count with an optional
 * error.
 */
#include "protocol/brother54921.h"

#include "core/text.h"
#include "protocol/color_plan.h"
#include "protocol/multipart.h"

#include <algorithm>
#include <cstring>

namespace pelorix::protocol {

using core::Error;
using core::Result;
using core::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTag = "BR54921";
constexpr char kESC = '\x1b';
constexpr std::string_view kDocQuery = "\x1b" "D\nADF\n\x80";
constexpr std::string_view kNextPage = "\x1bX\n\x80";
constexpr std::string_view kCancel = "\x1bR";
constexpr size_t kPageEndTrailer = 9;

// Little-endian, so the bytes 2C 01 give 44 + 256 = 300. The result lies in 0..65535.
int le16(const uint8_t* p) { return p[0] | (p[1] << 8); }

// Go's Atoi: an optional sign and decimal digits, nothing else; anything else reads as 0.
int atoiOrZero(std::string_view s) { return core::ParseInt(s).value_or(0); }

// True when the data ends in FF D9, the JPEG end marker. The casts matter where char is signed: a
// raw 0xFF byte would be -1 and would not equal 0xFF.
bool endsWithEOI(std::string_view b) {
  return b.size() >= 2 && static_cast<uint8_t>(b[b.size() - 2]) == 0xFF && static_cast<uint8_t>(b.back()) == 0xD9;
}

// Adds a half and truncates, which rounds correctly for values that are not negative: 210 mm at
// 300 dpi is 2480.31 and gives 2480.
int roundPx(double v) { return static_cast<int>(v + 0.5); }

std::string portLabel(int port) { return port == kBrotherDefaultPort ? "54921" : fmt::format("TCP:{}", port); }

}  // namespace

std::string brotherScanSourceText(int v) {
  switch (v) {
    case 1: return "АПД (лист обнаружен)";
    case 2: return "Планшет (в АПД нет бумаги)";
    case 3: return "АПД двусторонний (лист обнаружен)";
    default: return fmt::format("неизвестно ({})", v);
  }
}

// Makes a command fit for one log line: escape and 0x80 bytes are spelled out, line feeds become
// spaces. The feeder query comes out as \x1bD ADF \x80.
std::string formatEscCmdForLog(std::string_view cmd) {
  std::string out;
  out.reserve(cmd.size() + 16);
  for (char ch : cmd) {
    if (ch == kESC)
      out += "\\x1b";
    else if (static_cast<uint8_t>(ch) == 0x80)
      out += "\\x80";
    else if (ch == '\n')
      out += ' ';
    else
      out += ch;
  }
  return std::string(core::TrimSpace(out));
}

// Reads up to a line feed and strips the line ending; a bare line ending gives an empty string,
// not an error.
Result<std::string> readASCIILine(BufReader& r) {
  std::string line;
  for (;;) {
    auto b = r.ReadByte();
    if (!b) {
      // A read error is reported only when nothing was read. With some bytes in hand, they are
      // returned as the line and the error is dropped.
      if (line.empty()) return b.error();
      break;
    }
    line.push_back(static_cast<char>(*b));
    // The size cap keeps a peer that sends no line feed from growing the string without end; what
    // follows the cap stays in the reader.
    if (*b == '\n' || line.size() >= kBrotherMaxLine) break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Has three outcomes: an error when the exchange fails, an empty optional when the answer has
// fewer than seven fields, and otherwise the lease. The answer comes either as a plain text line
// or, after a zero byte, as a two-byte length and that many bytes.
Result<std::optional<brotherLease>> queryBrotherLease(BufReader& r, Conn& c, int dpi, std::string_view mode,
                                                       Logger* log) {
  std::string cmd = fmt::format("\x1bI\nR={},{}\nM={}\n\x80", dpi, dpi, mode);
  if (auto st = c.Write(cmd); !st) return st.error();

  auto first = r.ReadByte();
  if (!first) return first.error();
  std::string answer;
  if (*first != 0) {
    // A non-zero first byte is already the first character of the text, so it goes back for the
    // line reader to see.
    r.UnreadByte();
    auto line = readASCIILine(r);
    if (!line) return line.error();
    answer = std::move(*line);
  } else {
    uint8_t len[2];
    if (auto st = r.ReadFull(reinterpret_cast<char*>(len), 2); !st) return st.error();
    int n = le16(len);
    // The length comes from the device, so it is held to 1..512 before it sizes the buffer.
    if (n == 0 || n > 512) return core::Errorf("invalid lease length {}", n);
    answer.resize(static_cast<size_t>(n));
    if (auto st = r.ReadFull(answer.data(), answer.size()); !st) return st.error();
  }

  auto printable = [](char ch) { return ch >= 32 && ch <= 126; };
  // Only the two ends are trimmed of unprintable bytes; those between printable characters stay.
  size_t b = 0, e = answer.size();
  while (b < e && !printable(answer[b])) ++b;
  while (e > b && !printable(answer[e - 1])) --e;
  answer = answer.substr(b, e - b);

  auto parts = core::Split(answer, ',');
  // Too few fields is not a failure: the scan goes on with sizes it works out itself.
  if (parts.size() < 7) {
    Logger::Info(log, kTag, "Lease \\x1bI: {}", answer);
    return std::optional<brotherLease>();
  }
  int v[7];
  // A field that is not a number becomes 0, which the scan's tests for at least 1 turn into a
  // default. Fields past the seventh are ignored.
  for (int i = 0; i < 7; ++i) v[i] = atoiOrZero(core::TrimSpace(parts[static_cast<size_t>(i)]));
  // Filled by position, so the struct must declare its fields in the order in which the device
  // lists them.
  brotherLease lease{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  Logger::Info(log, kTag, "Lease \\x1bI: {} -> wScanSource={} ({})", answer, lease.ScanSource,
               brotherScanSourceText(lease.ScanSource));
  return std::optional<brotherLease>(lease);
}

// Asks directly whether a sheet lies in the feeder. Only an answer starting with 0x80 counts as
// yes; a failed write, silence and other bytes all read as no.
bool queryBrotherDocInADF(Conn& c, BufReader& r, Logger* log, const BrotherTiming& timing) {
  c.SetDeadline(Clock::now() + timing.DocQuery);
  // Puts the session deadline back on each way out. Without it the short deadline of this query
  // would still be running when the scan starts.
  struct Restore {
    Conn& c;
    const BrotherTiming& t;
    ~Restore() { c.SetDeadline(Clock::now() + t.Session); }
  } restore{c, timing};

  if (auto st = c.Write(kDocQuery); !st) {
    Logger::Warn(log, kTag, "D-Command ошибка отправки: {}", st.error());
    return false;
  }
  char buf[64];
  // Bytes already buffered came before those on the socket, so they are taken first; the
  // connection is read directly only when the buffer is empty.
  auto got = r.Buffered() > 0 ? r.ReadSome(buf, sizeof buf) : c.Read(buf, sizeof buf);
  if (got && *got > 0) {
    auto b0 = static_cast<uint8_t>(buf[0]);
    Logger::Info(log, kTag, "D-Command \\x1bD\\nADF -> {} байт [0x{:02X}]", *got, b0);
    return b0 == 0x80;
  }
  Logger::Info(log, kTag, "D-Command \\x1bD\\nADF: нет ответа ({})", got.err());
  return false;
}

// Returns true for a ready and for a busy device alike, as either greeting shows the protocol is
// spoken. Until a greeting is accepted, info is left untouched.
bool ProbeBrotherNative(const core::Context& ctx, const std::string& ip, int port, ScannerInfo& info, Logger* log,
                        const BrotherTiming& timing) {
  if (port < 1) port = kBrotherDefaultPort;
  auto dialed = TcpConn::Dial(ctx, ip, port, timing.ProbeConnect);
  if (!dialed) return false;
  std::unique_ptr<TcpConn> conn = std::move(*dialed);
  TcpConn* raw = conn.get();
  // No command is passed to Abort, since no scan is running here; the scan's own hook passes
  // kCancel.
  auto hook = ctx.OnDone([raw] { raw->Abort({}); });
  conn->SetDeadline(Clock::now() + timing.ProbeSession);

  BufReader r(*conn, 4096);
  auto line = readASCIILine(r);
  if (!line) return false;
  bool busy = core::HasPrefix(*line, "-NG");
  if (!busy && !core::HasPrefix(*line, "+OK")) return false;

  Logger::Info(log, kTag, "TCP {}:{} -> {}", ip, port, *line);
  info.HasNative54921 = true;
  info.NativePort = port;
  std::string label = portLabel(port);
  // A busy device gets no lease query: the port and the status are all that is recorded.
  if (busy) {
    info.StatusText = fmt::format("Занят ({})", label);
    return true;
  }
  // A status set earlier by someone else is kept here, but a sheet seen in the feeder replaces it
  // below.
  if (info.StatusText.empty()) info.StatusText = fmt::format("Готов ({})", label);
  // A failed lease does not fail the probe; it only leaves the feeder and size details unset.
  auto lease = queryBrotherLease(r, *conn, 200, "CGRAY", log);
  if (lease && lease->has_value()) {
    const brotherLease& l = **lease;
    info.SupportsADF = true;
    if (l.ScanSource == 1 || l.ScanSource == 3) info.StatusText = fmt::format("Готов ({}, лист в АПД)", label);
    // Turns millimetres into thousandths of an inch: 210 mm gives 8268. A value outside the range
    // leaves the earlier size as it was.
    if (l.WidthMM >= 51 && l.WidthMM <= 399) info.MaxPlatenWidth1000 = roundPx(l.WidthMM * 1000.0 / 25.4);
    if (l.HeightMM >= 51 && l.HeightMM <= 499) info.MaxPlatenHeight1000 = roundPx(l.HeightMM * 1000.0 / 25.4);
  }
  return true;
}

std::string buildBrotherScanCommand(int dpi, std::string_view mode, int brightness, int contrast, int width,
                                    int height, bool duplex) {
  return buildBrotherScanCommand(dpi, dpi, mode, brightness, contrast, width, height, duplex);
}

// One setting per line, closed by 0x80. The area is in pixels at the resolution on the R line, so
// width and height must have been computed with the same dpiX and dpiY.
std::string buildBrotherScanCommand(int dpiX, int dpiY, std::string_view mode, int brightness, int contrast,
                                    int width, int height, bool duplex) {
  std::string cmd = "\x1bX\n";
  cmd += fmt::format("R={},{}\n", dpiX, dpiY);
  cmd += fmt::format("M={}\n", mode);
  cmd += "C=JPEG\n";
  cmd += "J=MID\n";
  cmd += fmt::format("B={}\n", brightness);
  cmd += fmt::format("N={}\n", contrast);
  cmd += fmt::format("A=0,0,{},{}\n", width, height);
  if (duplex) cmd += "D=DUP\n";
  cmd += '\x80';
  return cmd;
}

ScanResult ScanBrotherNative(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb,
                             Logger* log, const ScanSettings& settings) {
  return ScanBrotherNativeWithTiming(ctx, info, cb, log, settings, BrotherTiming{});
}

// Runs the session in a fixed order: greeting, lease, feeder check, scan command, page stream.
// Failures before the stream return a count of 0.
ScanResult ScanBrotherNativeWithTiming(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb,
                                       Logger* log, const ScanSettings& in, const BrotherTiming& timing,
                                       const BrotherPageBounds& bounds) {
  // Works on a copy, so normalising does not change the caller's settings.
  ScanSettings s = in;
  Normalize(s);
  int port = info.NativePort < 1 ? kBrotherDefaultPort : info.NativePort;
  auto status = [&](const std::string& text) {
    if (cb.OnStatus) cb.OnStatus(text);
  };

  Logger::Info(log, kTag, "Запуск сканирования {}:{} dpi={} color={} source={}", info.IP, port, s.DPI, s.ColorMode,
               s.Source);
  status(fmt::format("Подключение к Brother TCP:{}...", port));

  auto dialed = TcpConn::Dial(ctx, info.IP, port, timing.ScanConnect);
  if (!dialed) return {0, core::Wrapf(dialed.error(), "ошибка подключения 54921: {}", dialed.error())};
  std::unique_ptr<TcpConn> conn = std::move(*dialed);
  // The watcher: on cancellation tell the device to stop and cut the connection, which ends
  // whatever read is pending. Declared after the connection so it is gone before the close.
  TcpConn* raw = conn.get();
  auto watcher = ctx.OnDone([raw] { raw->Abort(kCancel); });

  conn->SetDeadline(Clock::now() + timing.Session);
  BufReader r(*conn, 32768);

  auto greeting = readASCIILine(r);
  if (!greeting) return {0, core::Wrapf(greeting.error(), "сканер 54921 закрыл соединение: {}", greeting.error())};
  if (core::HasPrefix(*greeting, "-NG")) return {0, DeviceStateError(fmt::format("сканер занят ({})", *greeting))};
  if (!core::HasPrefix(*greeting, "+OK")) return {0, core::Errorf("неожиданный ответ 54921: {}", *greeting)};

  std::string mode = s.ColorMode == "color" ? "CGRAY" : "GRAY64";
  status("Согласование параметров (Brother 54921)...");
  std::optional<brotherLease> lease;
  // A failed query is not fatal: the lease stays empty, the sensor checks are skipped and the
  // sizes fall back to 210 x 297 mm.
  if (auto got = queryBrotherLease(r, *conn, s.DPI, mode, log); got) lease = *got;

  bool feederAsked = s.Source == "adf" || s.Source == "adf_duplex";
  bool feederUsed = false;
  if (lease) {
    int src = lease->ScanSource;
    // A platen request with a sheet in the feeder is refused before the scan command goes out,
    // since the device would draw in that sheet instead of scanning the glass.
    if (src == 1 || src == 3) {
      if (feederAsked) {
        feederUsed = true;
      } else {
        std::string text = brotherScanSourceText(src);
        Logger::Warn(log, kTag, "Запрошен Планшет, но датчик Brother сообщает wScanSource={} ({})", src, text);
        return {0, DeviceStateError(fmt::format(
                       "в лотке АПД находится бумага (датчик Brother: {}). По протоколу Brother 54921 сканер всегда "
                       "берёт лист из АПД, пока он в лотке — уберите бумагу из АПД для сканирования с планшета или "
                       "выберите источник «АПД»",
                       text))};
      }
    } else if (src == 2 && feederAsked) {
      // The sensor reports no sheet, but the direct query may overrule it; only when both say no
      // is the request refused.
      if (queryBrotherDocInADF(*conn, r, log, timing)) {
        Logger::Info(log, kTag, "D-Command (\\x1bD\\nADF) подтвердил наличие документа в АПД, продолжаем сканирование");
        feederUsed = true;
      } else {
        Logger::Warn(log, kTag, "Запрошен АПД, но датчик Brother сообщает wScanSource=2 (Планшет) и D-Command=нет бумаги");
        return {0, DeviceStateError("в автоподатчике (АПД) нет бумаги — датчик сканера Brother сообщает «Планшет» "
                                    "(wScanSource=2). Вставьте лист в лоток АПД до упора или переключите источник на "
                                    "«Планшет»")};
      }
    }
  }

  // The lease grants the resolution the engine will scan at, which need not be the one asked
  // for (engines round to what they support). The lease's pixel sizes are in that resolution,
  // so the command and every length computed here use it too, or the area would not match.
  const int dpiX = lease && lease->DPIX >= 1 ? lease->DPIX : s.DPI;
  const int dpiY = lease && lease->DPIY >= 1 ? lease->DPIY : s.DPI;
  if (dpiX != s.DPI || dpiY != s.DPI)
    Logger::Info(log, kTag, "Сканер предоставил разрешение {}x{} вместо {} dpi", dpiX, dpiY, s.DPI);
  const double DX = dpiX, DY = dpiY;
  int width = lease && lease->WidthPx >= 1 ? lease->WidthPx : roundPx(210 * DX / 25.4);
  // A feeder scan asks for 14 inches whatever height the lease gives, 4200 lines at 300 dpi, which
  // leaves room for sheets longer than A4. Otherwise the lease decides, or 297 mm, 3508 lines at
  // 300 dpi.
  int height;
  if (feederUsed)
    height = static_cast<int>(DY * 14);
  else
    height = lease && lease->HeightPx >= 1 ? lease->HeightPx : roundPx(297 * DY / 25.4);
  // A chosen paper size can only shrink the area: a sheet 148 mm wide at 300 dpi cuts a width of
  // 2480 to 1748, while a larger sheet changes nothing.
  if (s.PaperSize != "auto") {
    PaperSpec p = GetPaperSpec(s.PaperSize);
    width = std::min(width, roundPx(p.WidthMM * DX / 25.4));
    height = std::min(height, roundPx(p.HeightMM * DY / 25.4));
  }
  // Settings centre on 0 and the command on 50, so -50..50 maps to 0..100 and anything beyond is
  // clamped: 70 is sent as 100.
  int B = std::clamp(s.Brightness + 50, 0, 100);
  int N = std::clamp(s.Contrast + 50, 0, 100);

  std::string cmd = buildBrotherScanCommand(dpiX, dpiY, mode, B, N, width, height, s.Source == "adf_duplex");
  Logger::Info(log, kTag, "Отправка команды: {}", formatEscCmdForLog(cmd));
  if (auto st = conn->Write(cmd); !st) return {0, core::Wrapf(st.error(), "ошибка отправки команды 54921: {}", st.error())};

  status(feederAsked ? "Сканирование с АПД (Brother Native 54921)..." : "Сканирование с планшета (Brother Native 54921)...");
  // Pages carry the resolution they were scanned at.
  ScanSettings granted = s;
  granted.DPI = dpiX;
  if (s.ColorMode != "bw") return readBrotherStream(ctx, *conn, r, cb, log, granted, timing, bounds);
  // The native protocol's 1-bit mode (TEXT) sends run-length data, not JPEG: black and white is
  // scanned as GRAY64 and made black and white in the hub.
  ProgressCallbacks bw = cb;
  // Stands between the stream and the caller's callback. It captures cb by reference, which holds
  // because the stream is read to its end before this function returns.
  bw.OnPage = [&cb](ScannedPage page) -> Status {
    // The reduction decodes the whole page anyway: a spooled one is read into memory for it.
    std::string grey = page.Spooled ? std::string(page.Spooled->View()) : std::move(page.Data);
    // Done after the bytes were copied out, so the page does not go on holding the spooled scan
    // next to its reduced data.
    page.Spooled.reset();
    auto data = ReducePage(ColorPlan{"Grayscale8", "bw"}, std::move(grey));
    if (!data)
      return core::Wrapf(data.error(), "не удалось перевести страницу #{} в чёрно-белую: {}", page.PageNumber,
                         data.error());
    page.Data = std::move(*data);
    if (cb.OnPage) return cb.OnPage(std::move(page));
    return core::OK();
  };
  return readBrotherStream(ctx, *conn, r, bw, log, granted, timing, bounds);
}

namespace {

// The per-scan state of the record stream.
class brotherStream {
 public:
  // Keeps references to nearly all its arguments, so they must outlive the object.
  brotherStream(const core::Context& ctx, Conn& c, BufReader& r, const ProgressCallbacks& cb, Logger* log,
                const ScanSettings& s, const BrotherTiming& t, const BrotherPageBounds& bounds)
      : ctx_(ctx), c_(c), r_(r), cb_(cb), log_(log), s_(s), t_(t), maxPageBytes_(bounds.MaxBytes), page_(bounds) {
    // The platen gives one page; other sources give MaxPages, or 100 when that is below 1.
    pageLimit_ = s.Source == "platen" ? 1 : (s.MaxPages >= 1 ? s.MaxPages : 100);
  }

  // Reads one record byte at a time and lets handleRecord consume what belongs to it. Ends when a
  // record ends the job, the connection closes, a wait runs out or the scan is cancelled.
  ScanResult Run() {
    for (;;) {
      if (ctx_.Done()) return cancelled();
      // Between pages the wait has its own limits: PageEnded while the next page has not been
      // asked for, AfterRequest once it has.
      if (count_ > 0 && page_.Size() == 0)
        c_.SetReadDeadline(Clock::now() + (awaitingNextPage_ && !nextPageRequested_ ? t_.PageEnded : t_.AfterRequest));
      auto b = r_.ReadByte();
      if (b) {
        // Renewed at each record byte, so it limits the wait for progress and not the length of
        // the scan.
        c_.SetReadDeadline(Clock::now() + t_.AfterByte);
        if (auto end = handleRecord(*b)) return *end;
        continue;
      }
      const Error& err = b.error();
      if (err.Message() == kErrEOF) {
        // A connection that closes inside a page leaves the first part of an image, which the
        // store would repair into a short page: that is lost, not delivered.
        if (page_.Size() > 100) {
          auto all = page_.View();
          if (!all) return {count_, pageFileError(all.error())};
          if (!endsWithEOI(FindJPEGBytes(*all)))
            return {count_, Error(fmt::format("ошибка чтения потока 54921: связь прервана на странице {}", count_ + 1))};
        }
        // A page whose image is complete is still delivered when the connection closes without an
        // end record.
        if (auto st = flushPage(); !st) return {count_, st.error()};
        if (count_ > 0) return {count_, std::nullopt};
        return {count_, Error("сканер 54921 не передал страниц")};
      }
      if (ctx_.Done()) return cancelled();
      // Silence after a page end may mean that the device waits to be asked, so the first timeout
      // sends one request. The flag stops a second one: the next timeout falls through to the
      // checks below.
      if (IsTimeout(err) && awaitingNextPage_ && !nextPageRequested_) {
        Logger::Info(log_, kTag, "Запрос следующей страницы АПД (\\x1bX\\n\\x80 для protocol<=6)...");
        c_.SetWriteDeadline(Clock::now() + t_.NextPageWrite);
        // If the request cannot be sent, the job ends with the pages delivered so far and no
        // error.
        if (auto st = c_.Write(kNextPage); !st) return {count_, std::nullopt};
        c_.SetWriteDeadline({});
        nextPageRequested_ = true;
        continue;
      }
      // Silence between pages is a normal end once a page was delivered. Silence inside a page, or
      // before the first, is an error.
      if (count_ > 0 && page_.Size() == 0) {
        Logger::Info(log_, kTag, "Завершение после {} стр. (таймаут ожидания следующей страницы)", count_);
        return {count_, std::nullopt};
      }
      return {count_, core::Wrapf(err, "ошибка чтения потока 54921: {}", err)};
    }
  }

 private:
  ScanResult cancelled() const { return {count_, Error("сканирование отменено")}; }

  // The page being received is count_ + 1, because count_ rises only when flushPage has secured
  // the data.
  Error pageFileError(const Error& err) const {
    return core::Wrapf(err, "не удалось принять страницу #{}: {}", count_ + 1, err);
  }

  // The data of an image record. A device that never ends its page is told to stop and the
  // page refused at the cap, before it costs more.
  Status appendData(size_t n) {
    // Checked before the read, so the record that would pass the cap is not taken in.
    if (!page_.Fits(n)) {
      Logger::Warn(log_, kTag, "Страница #{} превысила {} МиБ, отмена сканирования", count_ + 1, maxPageBytes_ >> 20);
      // The write gets a deadline of its own, so a device that has stopped reading cannot hold up
      // the refusal. Its result is ignored, as the page is refused either way.
      c_.SetWriteDeadline(Clock::now() + t_.NextPageWrite);
      (void)c_.Write(kCancel);
      return Error(fmt::format("страница {} от сканера больше {} МиБ, приём прерван", count_ + 1, maxPageBytes_ >> 20));
    }
    return page_.ReadFrom(r_, n);
  }

  // A read that failed inside a record: the stream cannot be followed any further.
  ScanResult recordError(const Error& err) const {
    // Cancelling cuts the connection, so the failed read is then only its effect and is reported
    // as a cancellation.
    if (ctx_.Done()) return cancelled();
    return {count_, core::Wrapf(err, "ошибка чтения потока 54921: {}", err)};
  }

  // An empty result means go on reading; a ScanResult ends the scan.
  std::optional<ScanResult> handleRecord(uint8_t b) {
    switch (b) {
      case 0x64:
        if (auto st = readImageRecord(); !st) return recordError(st.error());
        // Data shows that the next page has begun. Were the flags left set, a stall inside the
        // page would be taken for a wait between pages and send a needless request.
        awaitingNextPage_ = false;
        nextPageRequested_ = false;
        return std::nullopt;
      case 0x80:
        // Flushing first delivers a page that had no end record of its own.
        if (auto st = flushPage(); !st) return ScanResult{count_, st.error()};
        Logger::Info(log_, kTag, "Получен маркер завершения задания (0x80 SCAN_EOF)");
        return ScanResult{count_, std::nullopt};
      case 0x82:
        // Engines of the newer families end each page with 0x82 and a trailer of nine bytes
        // (ten in all, SANE's brother_mfp backend), never with 0x81; whether more pages come
        // shows only in the next record. Left unread, the trailer and the next page would run
        // into this page's buffer.
        if (auto st = skip(kPageEndTrailer); !st) return recordError(st.error());
        [[fallthrough]];
      case 0x81:
        if (auto st = flushPage(); !st) return ScanResult{count_, st.error()};
        // Tested after the flush, so the page that reaches the limit is still delivered.
        if (count_ >= pageLimit_) return ScanResult{count_, std::nullopt};
        if (s_.Source != "platen" && cb_.OnStatus)
          cb_.OnStatus(fmt::format("Сканирование страницы {} (АПД / 54921)...", count_ + 1));
        awaitingNextPage_ = true;
        nextPageRequested_ = false;
        return std::nullopt;
      case 0x83:
      case 0xC3:
      case 0xE3:
        // Data gathered for the current page is not delivered, but earlier pages stay in the
        // count.
        return ScanResult{count_, DeviceStateError(fmt::format("сканирование отменено на МФУ (0x{:02X})", b))};
      case 0x84:
      case 0x85:
        // These records carry one more byte; left in the stream, it would be read as the next
        // record type.
        if (auto skip = r_.ReadByte(); !skip) return recordError(skip.error());
        return std::nullopt;
      case 0xC2:
        if (auto st = flushPage(); !st) return ScanResult{count_, st.error()};
        // Running out of paper is the normal end of a feeder job and an error only if no page
        // came.
        if (count_ > 0) return ScanResult{count_, std::nullopt};
        return ScanResult{count_, DeviceStateError("в автоподатчике нет бумаги (0xC2)")};
      case 0xC4:
        return ScanResult{count_, DeviceStateError("таймаут сканера Brother (0xC4)")};
      default:
        // An unknown byte is passed over alone, and the one after it is tried as a record type.
        return std::nullopt;
    }
  }

  // Skips the header in the form the first record settled and reads the data length behind it. In
  // the wrapped form the header states its own length in two bytes; otherwise headerSize_ gives
  // it.
  Status readImageRecord() {
    if (!calibrated_) return readFirstImageRecord();
    uint8_t len[2];
    if (varWrap_) {
      if (auto st = r_.ReadFull(reinterpret_cast<char*>(len), 2); !st) return st;
      if (auto st = skip(static_cast<size_t>(le16(len))); !st) return st;
    } else {
      // headerSize - 1 bytes follow the record byte; the last two are the data length.
      if (auto st = skip(static_cast<size_t>(headerSize_ - 3)); !st) return st;
    }
    if (auto st = r_.ReadFull(reinterpret_cast<char*>(len), 2); !st) return st;
    return appendData(static_cast<size_t>(le16(len)));
  }

  // Finds the header's shape from where the JPEG start marker FF D8 falls in the first 13 bytes.
  // At offset 11 the header is 12 bytes long, counting the record byte, and its length field is at
  // 9; at offset 10 it is 11 bytes and the field is at 8. A leading 7 or 6 marks the wrapped form:
  // 2 + 7 = 9 and 2 + 6 = 8 lead to the same length fields.
  Status readFirstImageRecord() {
    uint8_t h[13];
    if (auto st = r_.ReadFull(reinterpret_cast<char*>(h), sizeof h); !st) return st;
    size_t pre;
    int length;
    if (h[11] == 0xFF && h[12] == 0xD8) {
      headerSize_ = 12;
      pre = 2;
      length = le16(h + 9);
      if (le16(h) == 7) varWrap_ = true;
    } else if (h[10] == 0xFF && h[11] == 0xD8) {
      headerSize_ = 11;
      pre = 3;
      length = le16(h + 8);
      if (le16(h) == 6) varWrap_ = true;
    } else {
      // With no start marker at either place the 12-byte form is assumed.
      headerSize_ = 12;
      pre = 2;
      length = le16(h + 9);
    }
    calibrated_ = true;
    // The last 2 or 3 of the 13 bytes are already image data and must go into the page before the
    // rest.
    if (auto st = page_.Append(std::string_view(reinterpret_cast<const char*>(h) + 13 - pre, pre)); !st)
      return pageFileError(st.error());
    Logger::Info(log_, kTag, "Калибровка 0x64: headerSize={} varWrap={} hdr={}", headerSize_, varWrap_,
                 core::HexSpaced(std::span<const uint8_t>(h, 11)));
    // The stated length includes the bytes already taken: with 1000 and pre = 2, another 998 are
    // read.
    if (length > static_cast<int>(pre)) return appendData(static_cast<size_t>(length) - pre);
    return core::OK();
  }

  // Discards n bytes in pieces of at most 512: 1300 goes as 512, 512 and 276. A close here falls
  // inside a record, so a plain end of stream is reported as an unexpected one.
  Status skip(size_t n) {
    char tmp[512];
    while (n > 0) {
      size_t take = std::min(n, sizeof tmp);
      if (auto st = r_.ReadFull(tmp, take); !st) return st.error().Message() == kErrEOF ? Error(std::string(kErrUnexpectedEOF)) : st;
      n -= take;
    }
    return core::OK();
  }

  // Ends the current page and delivers it. With 100 bytes or fewer it drops them and reports
  // success without counting a page, so an end record that follows another with no data between
  // them adds nothing.
  Status flushPage() {
    if (page_.Size() <= 100) {
      page_.Clear();
      return core::OK();
    }
    auto all = page_.View();
    if (!all) {
      page_.Clear();
      return pageFileError(all.error());
    }
    const std::string_view jpeg = FindJPEGBytes(*all);
    // Falls back to all the data when the JPEG search finds 100 bytes or fewer. Both views point
    // into page_, so they must be used before it is cleared.
    const std::string_view bytes = jpeg.size() > 100 ? jpeg : *all;
    ScannedPage p;
    if (page_.Spooled()) {
      auto file = page_.TakeFile(bytes);
      if (!file) return pageFileError(file.error());
      p.Spooled = std::move(*file);
    } else if (bytes.size() == all->size()) {
      // The whole buffer is wanted, so it is handed over without a copy; a mere part is copied
      // below before the buffer is cleared.
      p.Data = page_.TakeMemory();
    } else {
      p.Data = std::string(bytes);
      page_.Clear();
    }
    // Counted before the callback runs, so a page the callback rejects is still in the result, and
    // its error ends the scan.
    ++count_;
    Logger::Info(log_, kTag, "Страница #{} собрана: {} байт (EOI={})", count_, p.Bytes().size(),
                 endsWithEOI(p.Bytes()));
    if (!cb_.OnPage) return core::OK();
    p.MimeType = "image/jpeg";
    p.PageNumber = count_;
    p.DPI = s_.DPI;
    p.UsedProtocol = "brother_native";
    return cb_.OnPage(std::move(p));
  }

  const core::Context& ctx_;
  Conn& c_;
  BufReader& r_;
  const ProgressCallbacks& cb_;
  Logger* log_;
  const ScanSettings& s_;
  const BrotherTiming& t_;
  const size_t maxPageBytes_;

  int count_ = 0;
  BrotherPageBuffer page_;
  // Counts the record byte too; 0 until the first image record sets it to 11 or 12.
  int headerSize_ = 0;
  // Set once and kept across pages: later records are all read in the form of the first.
  bool calibrated_ = false;
  bool varWrap_ = false;
  // Set by an end-of-page record and cleared by image data; with nextPageRequested_ it tells a
  // wait not yet followed by a request from one that was.
  bool awaitingNextPage_ = false;
  bool nextPageRequested_ = false;
  int pageLimit_ = 1;
};

}  // namespace

// Expects the greeting, lease and scan command to be done, and r to be the reader they used, since
// it may already hold the first records.
ScanResult readBrotherStream(const core::Context& ctx, Conn& c, BufReader& r, const ProgressCallbacks& cb, Logger* log,
                             const ScanSettings& settings, const BrotherTiming& timing,
                             const BrotherPageBounds& bounds) {
  return brotherStream(ctx, c, r, cb, log, settings, timing, bounds).Run();
}

}  // namespace pelorix::protocol
