/*
 * Plays a scanner on a TCP socket, serving one client at a time with pages made once in the
 * constructor. Start binds and spawns the accept thread, which runs each connection to its end
 * before taking the next. Within a connection a reader thread cuts the incoming bytes into
 * commands_, and the serving thread walks that log with its own index, also while it streams a
 * job, which is how it notices a cancel. The log, guarded by mu_ and signalled through cv_,
 * outlives connections and answers the query methods too. Stop is final, since stop_ is never
 * cleared.
 */
#include "devsim/brother_device.h"
#include "devsim/page_fault.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace pelorix::devsim {

namespace {

constexpr char kESC = '\x1b';
const std::string kNextPage = "\x1bX\n\x80";
const std::string kCancel = "\x1bR";

// Low byte first, and only the low 16 bits are kept: 300 becomes 2C 01.
void putLE16(std::string& s, size_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// atoi stops at the first non-digit, so "R=300,300" gives 300. A command without the key counts as
// 300 too.
int dpiOf(const std::string& cmd) {
  auto p = cmd.find("R=");
  if (p == std::string::npos) return 300;
  return std::atoi(cmd.c_str() + p + 2);
}

}  // namespace

// The seed shifts all three colour channels, so pages of equal size still differ in content.
std::string BrotherDevice::MakeJPEG(int width, int height, int seed) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) {
      row[static_cast<size_t>(x) * 3 + 0] = static_cast<unsigned char>((x * 4 + seed * 40) & 0xFF);
      row[static_cast<size_t>(x) * 3 + 1] = static_cast<unsigned char>((y * 4 + seed * 13) & 0xFF);
      row[static_cast<size_t>(x) * 3 + 2] = static_cast<unsigned char>(((x ^ y) + seed * 71) & 0xFF);
    }
    JSAMPROW rp = row.data();
    jpeg_write_scanlines(&cinfo, &rp, 1);
  }
  // Finishing flushes the encoder and sets out and outSize, so the copy must come after it. The
  // buffer was allocated by libjpeg and is released with free, not by destroying the compressor.
  jpeg_finish_compress(&cinfo);
  std::string data(reinterpret_cast<char*>(out), outSize);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return data;
}

BrotherDevice::BrotherDevice(BrotherDeviceOptions opts) : o_(std::move(opts)) {
  for (int k = 1; k <= o_.Pages; ++k) {
    pages_.push_back(MakeJPEG(o_.PageWidth, o_.PageHeight, k));
    // Rubbish in well-formed records: only the image decoder can tell.
    if (k == o_.GarbagePage) pages_.back() = GarbageBytes(pages_.back().size(), k);
  }
}

BrotherDevice::~BrotherDevice() { Stop(); }

bool BrotherDevice::Start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o_.Port));
  if (::inet_pton(AF_INET, o_.Address.c_str(), &a.sin_addr) != 1) return false;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // With port 0 the kernel picks the port, so the bound address is read back for Port() to report.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void BrotherDevice::Stop() {
  // The exchange lets a second call, such as the destructor's after an explicit Stop, return at
  // once. The accept thread is joined before the socket closes, so it does not poll a closed
  // descriptor.
  if (stop_.exchange(true)) return;
  cv_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

std::vector<std::string> BrotherDevice::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

bool BrotherDevice::Received(const std::string& command) const {
  std::lock_guard lk(mu_);
  for (const auto& c : commands_)
    if (c == command) return true;
  return false;
}

// Scans the whole log, so a command that arrived before the call, even on an earlier connection,
// satisfies it at once.
bool BrotherDevice::WaitForCommand(const std::string& prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& c : commands_)
      if (c.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  });
}

// Page numbers outside 1 to Pages throw std::out_of_range.
std::string BrotherDevice::PageJPEG(int k) const { return pages_.at(static_cast<size_t>(k - 1)); }

void BrotherDevice::acceptLoop() {
  while (!stop_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit lets the loop see stop_ while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // Runs in this thread, so a second client waits in the listen backlog until this one is done.
    serve(fd);
  }
}

bool BrotherDevice::sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// An empty result with gone unset means only that the timeout passed. Queued commands are handed
// out before gone is reported, so what a client sent just before closing is still handled.
std::string BrotherDevice::nextCommand(size_t& seen, std::chrono::milliseconds timeout, bool& gone) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return commands_.size() > seen || clientGone_ || stop_.load(); });
  if (commands_.size() > seen) return commands_[seen++];
  gone = clientGone_ || stop_.load();
  return {};
}

void BrotherDevice::serve(int fd) {
  size_t seen;
  {
    std::lock_guard lk(mu_);
    clientGone_ = false;
    // Starts past the commands of earlier connections, which stay in the log for the query
    // methods.
    seen = commands_.size();
  }
  // The reader splits what arrives into commands: ESC up to and including 0x80, or ESC "R".
  std::thread reader([this, fd] {
    // Holds bytes across reads, as a command may arrive in pieces or several at once: 1B 52 1B 58
    // 0A 80 in one read gives ESC "R" and then the next-page request. Bytes before an ESC are
    // dropped, and an unfinished command waits for more.
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (;;) {
        auto esc = pending.find(kESC);
        if (esc == std::string::npos) {
          pending.clear();
          break;
        }
        pending.erase(0, esc);
        if (pending.size() < 2) break;
        std::string cmd;
        if (pending[1] == 'R') {
          cmd = pending.substr(0, 2);
        } else {
          auto end = pending.find('\x80');
          if (end == std::string::npos) break;
          cmd = pending.substr(0, end + 1);
        }
        pending.erase(0, cmd.size());
        std::lock_guard lk(mu_);
        commands_.push_back(cmd);
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    clientGone_ = true;
    cv_.notify_all();
  });

  bool alive = sendAll(fd, o_.Greeting + "\r\n");
  while (alive && !stop_.load()) {
    bool gone = false;
    std::string cmd = nextCommand(seen, std::chrono::milliseconds(200), gone);
    if (gone) break;
    if (cmd.empty()) continue;
    if (cmd == kCancel) break;
    if (cmd.compare(0, 2, "\x1bI") == 0) {
      if (o_.LeaseForm == BrotherLeaseForm::Silent) continue;
      int dpi = o_.GrantDPI > 0 ? o_.GrantDPI : dpiOf(cmd);
      // A computed answer for 300 dpi and source 2 reads 300,300,2,215,2539,297,3508: the
      // millimetre sizes are followed by their pixel counts, rounded by adding 0.5.
      std::string text = o_.LeaseText;
      if (text.empty())
        text = std::to_string(dpi) + "," + std::to_string(dpi) + "," + std::to_string(o_.ScanSource) + ",215," +
               std::to_string(static_cast<int>(215 * dpi / 25.4 + 0.5)) + ",297," +
               std::to_string(static_cast<int>(297 * dpi / 25.4 + 0.5));
      std::string answer;
      if (o_.LeaseForm == BrotherLeaseForm::Line) {
        answer = text + "\n";
      } else {
        answer.push_back('\0');
        // An override changes only the announced length; the text still goes out whole.
        putLE16(answer, o_.LeaseLengthOverride >= 0 ? static_cast<size_t>(o_.LeaseLengthOverride) : text.size());
        answer += text;
      }
      alive = sendAll(fd, answer);
    } else if (cmd.compare(0, 2, "\x1b" "D") == 0) {
      if (o_.DocInADFReply >= 0) alive = sendAll(fd, std::string(1, static_cast<char>(o_.DocInADFReply)));
    } else if (cmd.compare(0, 2, "\x1bX") == 0 && cmd.find("R=") != std::string::npos) {
      // Only an X command with "R=" starts a job; a bare next-page request outside a job is logged
      // and ignored. True keeps the connection open for another job, false ends it.
      alive = streamJob(fd, seen);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown wakes the reader from recv, so the join cannot hang on a client that stays
  // connected. The descriptor is closed only after the join, while no thread uses it.
  reader.join();
  ::close(fd);
}

std::string BrotherDevice::record(const std::string& data, bool first, size_t i) const {
  std::string r(1, '\x64');
  switch (o_.Layout) {
    case BrotherRecordLayout::Header12:
      // The explicit length keeps the zero bytes, at which a plain literal would end. One type
      // byte, these nine and the two length bytes make 12.
      r += std::string("\x44\x00\x01\x00\x84\x00\x00\x00\x00", 9);
      break;
    case BrotherRecordLayout::Header11:
      r += std::string("\x44\x00\x01\x00\x84\x00\x00\x00", 8);
      break;
    case BrotherRecordLayout::VarWrap7:
    case BrotherRecordLayout::VarWrap6: {
      // Later records vary the header length: only a reader of the variable wrapper keeps up.
      size_t skip = first ? (o_.Layout == BrotherRecordLayout::VarWrap7 ? 7 : 6) : 2 + (i % 9);
      // After the first record the skip runs through 2 to 10: i = 1 gives 3, i = 8 gives 10, i = 9
      // gives 2.
      putLE16(r, skip);
      r += std::string(skip, '\x01');
      break;
    }
  }
  putLE16(r, data.size());
  r += data;
  return r;
}

// The last record takes what is left: 1000 bytes at a ChunkSize of 300 give 300, 300, 300 and 100.
// Only page 1 has a record marked as first.
std::vector<std::string> BrotherDevice::pageRecords(int page) const {
  const std::string& jpeg = pages_.at(static_cast<size_t>(page - 1));
  std::vector<std::string> recs;
  size_t chunk = std::max<size_t>(o_.ChunkSize, 3);
  for (size_t off = 0, i = 0; off < jpeg.size(); off += chunk, ++i)
    recs.push_back(record(jpeg.substr(off, chunk), page == 1 && i == 0, i));
  return recs;
}

// Sends the JPEG's first two bytes, then filler segments, then the rest of the image. Filler is
// built one segment at a time, so even an endless page needs little memory.
template <class Interrupted>
bool BrotherDevice::streamLargePage(int fd, Interrupted& interrupted) {
  const std::string& jpeg = pages_.at(0);
  const bool endless = o_.PageBodyMiB < 0;
  uint64_t padding = 0;
  if (!endless) {
    const uint64_t total = uint64_t(o_.PageBodyMiB) << 20;
    padding = total > jpeg.size() ? total - jpeg.size() : 0;
    if (padding < 4) padding = 0;  // no segment is that small
  }
  // The record length field has 16 bits, hence the upper bound.
  const size_t chunk = std::clamp<size_t>(o_.ChunkSize, 3, 65535);
  std::string pending = jpeg.substr(0, 2);  // SOI
  size_t sent = 0;
  // Sends whole chunks and keeps the remainder for the next call, so record borders fall
  // independently of segment borders. Only the final call, with all set, sends a short tail.
  auto flush = [&](bool all) {
    size_t off = 0;
    while (pending.size() - off >= chunk || (all && off < pending.size())) {
      const size_t n = std::min(chunk, pending.size() - off);
      if (interrupted(std::chrono::milliseconds(0))) return false;
      if (!sendAll(fd, record(pending.substr(off, n), sent == 0, sent))) return false;
      off += n;
      ++sent;
    }
    pending.erase(0, off);
    return true;
  };
  // Filler without 0xFF: nothing in it reads as a marker.
  std::string segment(65537, '\0');
  for (size_t i = 4; i < segment.size(); ++i) segment[i] = char(i % 251);
  while (endless || padding > 0) {
    // The largest segment: two marker bytes plus 65535, the most its length field can hold. That
    // length counts itself but not the marker, hence n - 2 below.
    size_t n = 65537;
    if (!endless) {
      n = size_t(std::min<uint64_t>(padding, n));
      // With 65539 bytes left, a full segment would leave 2, too few for a marker and length.
      // Taking 65533 instead leaves 6.
      if (padding - n > 0 && padding - n < 4) n -= 4;  // the last segment needs its four bytes
      padding -= n;
    }
    segment[0] = '\xFF';
    segment[1] = '\xEF';
    segment[2] = char(((n - 2) >> 8) & 0xFF);
    segment[3] = char((n - 2) & 0xFF);
    pending.append(segment, 0, n);
    if (!flush(false)) return false;
  }
  pending.append(jpeg, 2);
  return flush(true);
}

bool BrotherDevice::streamJob(int fd, size_t& seen) {
  // Anything the client sends while we stream: ESC "R" stops us, a vanished client too.
  auto interrupted = [&](std::chrono::milliseconds wait) {
    // Commands other than the cancel are consumed and ignored. A zero wait only polls; a longer
    // one doubles as the pause between records.
    for (;;) {
      bool gone = false;
      std::string cmd = nextCommand(seen, wait, gone);
      if (gone || cmd == kCancel) return true;
      if (cmd.empty()) return false;
    }
  };
  auto waitNextPageRequest = [&] {
    // A timeout just starts another round, so this waits without limit for the request, a cancel,
    // a vanished client or Stop.
    for (;;) {
      bool gone = false;
      std::string cmd = nextCommand(seen, std::chrono::milliseconds(200), gone);
      if (gone || cmd == kCancel) return false;
      if (cmd == kNextPage) return true;
    }
  };
  const std::string notices[] = {std::string("\x84\x01", 2), std::string(1, '\0'), "\r\n", std::string("\x85\x02", 2)};
  for (int k = 1; k <= o_.Pages; ++k) {
    if (k > 1 && o_.WaitForNextPageRequest && !waitNextPageRequest()) return false;
    if (k == 1 && o_.PageBodyMiB != 0 && !streamLargePage(fd, interrupted)) return false;
    // A page already streamed leaves recs empty, so the stall, drop, notice and delay options
    // below do not touch it.
    auto recs = k == 1 && o_.PageBodyMiB != 0 ? std::vector<std::string>() : pageRecords(k);
    for (size_t i = 0; i < recs.size(); ++i) {
      if (interrupted(std::chrono::milliseconds(0))) return false;
      if (o_.StallMidPage && k == 1 && i == recs.size() / 2) {
        while (!interrupted(std::chrono::milliseconds(200))) {
        }
        return false;
      }
      // Of five records, 5 / 2 = 2, so records 0 and 1 go out before the connection closes.
      if (k == o_.DropMidPage && i == recs.size() / 2) return false;
      if (!sendAll(fd, recs[i])) return false;
      // Record i is followed by notice i % 4, so a page of four records brings all four kinds.
      if (o_.SendNotices && !sendAll(fd, notices[i % 4])) return false;
      if (o_.RecordDelay.count() > 0 && interrupted(o_.RecordDelay)) return false;
    }
    // The longer page end is ten bytes: 0x82, three fixed bytes, the page number and five zeros.
    std::string pageEnd = o_.PageEnd0x82 ? std::string("\x82\x00\x01\x00", 4) + std::string(1, char(k)) + std::string(5, '\0')
                                         : std::string("\x81");
    if (!sendAll(fd, pageEnd)) return false;
  }
  // The last page needs its request too, so the end code comes only after as many requests as
  // pages.
  if (o_.WaitForNextPageRequest && !waitNextPageRequest()) return false;
  switch (o_.Ending) {
    case BrotherEnding::EndOfJob: return sendAll(fd, "\x80");
    case BrotherEnding::NoPaper: return sendAll(fd, "\xC2");
    case BrotherEnding::Timeout: return sendAll(fd, "\xC4");
    case BrotherEnding::Cancelled: return sendAll(fd, "\x83");
    case BrotherEnding::Silence:
      // Holds the connection open without sending until the client cancels or leaves, or the
      // device is stopped.
      while (!interrupted(std::chrono::milliseconds(200))) {
      }
      return false;
    case BrotherEnding::Close: return false;
  }
  return true;
}

}  // namespace pelorix::devsim
