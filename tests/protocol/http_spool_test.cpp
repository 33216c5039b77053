// Page bodies past the client's bound go to a file in the spool folder as they arrive: the
// reply carries the mapped file instead of a string, small replies stay in memory, and no file
// outlives its reply or a transfer that failed.
#include "devsim/http_server.h"
#include "protocol/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace pelorix::protocol {
namespace {

namespace fs = std::filesystem;

// The tests run a local HTTP server with scripted replies and count the files in a spool folder of
// their own. The fixture's SetUp picks the folder through SetPageSpoolFolder before any request,
// and get() then sets the size bound on a fresh client. The folder setting lives outside the
// client, so TearDown must clear it before the directory is removed. Bodies come from pattern(),
// whose output depends only on the length, so a received body can be compared whole.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Neighbouring bytes differ, so lost or shifted data shows up: i = 1 gives 7919 >> 5 = 247, and
  // i = 2 gives 494, which keeps the low byte 238.
  for (size_t i = 0; i < n; i++) s[i] = char((i * 7919) >> 5);
  return s;
}

size_t filesIn(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

class HTTPSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock count gives each test its own directory, so filesIn() doesn't count files of
    // another run.
    dir_ = fs::temp_directory_path() /
           ("pelorix-spool-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    SetPageSpoolFolder(dir_.string());
    // Port 0 lets the system choose a free port, which get() reads back. The handler captures
    // this, so the fixture must outlive the running server.
    auto srv = devsim::HTTPServer::Start("127.0.0.1", 0, false, [this](const devsim::Request& r) {
      devsim::Response res;
      if (r.Path == "/small") res.Body = small_;
      if (r.Path == "/large") res.Body = large_;
      if (r.Path == "/stream") {
        res.Body = "head";
        res.How = devsim::Response::Mode::Stream;
        // The 5 MiB total includes the "head" at its start, as the size check on /stream expects.
        res.StreamBytes = 5u << 20;
      }
      if (r.Path == "/cut") {
        res.Body = large_;
        res.How = devsim::Response::Mode::CutAndDrop;
        // Three quarters of 3 MiB is 2359296 bytes, past the 1 MiB bound the test uses, so the
        // drop comes after spooling is due.
        res.CutAfter = large_.size() * 3 / 4;
      }
      return res;
    });
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server_ = std::move(*srv);
  }
  void TearDown() override {
    server_->Stop();
    SetPageSpoolFolder("");
    fs::remove_all(dir_);
  }
  HTTPResponse get(const std::string& path, size_t spoolAbove) {
    HTTPClient c = NewScannerHTTPClient(std::chrono::seconds(20));
    c.SpoolAbove = spoolAbove;
    return DoHTTP(core::Context::Background(), c, "GET",
                  "http://127.0.0.1:" + std::to_string(server_->Port()) + path, "", std::nullopt);
  }

  fs::path dir_;
  std::unique_ptr<devsim::HTTPServer> server_;
  // Members are destroyed in reverse order, so these bodies go before server_; the handler reads
  // them, which is why TearDown stops the server first.
  const std::string small_ = pattern(1000), large_ = pattern(3u << 20);
};

TEST_F(HTTPSpool, LargeBodiesGoToAFileSmallOnesStayInMemory) {
  struct Case {
    const char* path;
    size_t spoolAbove;
    bool spooled;
    size_t size;
  };
  // A bound of 0 turns spooling off, and 3 MiB under a 4 MiB bound stays in memory.
  for (const Case c : {Case{"/small", 1u << 20, false, 1000}, Case{"/large", 1u << 20, true, 3u << 20},
                       Case{"/large", 0, false, 3u << 20}, Case{"/large", 4u << 20, false, 3u << 20},
                       Case{"/stream", 1u << 20, true, 5u << 20}}) {
    {
      // The inner scope destroys the reply before the folder is counted again.
      HTTPResponse r = get(c.path, c.spoolAbove);
      ASSERT_FALSE(r.Err) << c.path << ": " << r.Err->Message();
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.Spooled != nullptr, c.spooled) << c.path << " " << c.spoolAbove;
      EXPECT_EQ(r.BodyBytes().size(), c.size) << c.path;
      if (std::string(c.path) == "/large") EXPECT_TRUE(r.BodyBytes() == large_) << c.path;
      if (c.spooled) {
        EXPECT_TRUE(r.Body.empty());
        EXPECT_EQ(filesIn(dir_), 1u) << "the spooled body is a file while its reply lives";
        EXPECT_EQ(r.BodyBytes().substr(0, 4), std::string_view(c.path == std::string("/stream") ? "head" : large_.substr(0, 4)));
      }
    }
    EXPECT_EQ(filesIn(dir_), 0u) << c.path << ": the file goes with its reply";
  }
}

TEST_F(HTTPSpool, AFailedTransferLeavesNoFile) {
  HTTPResponse r = get("/cut", 1u << 20);
  EXPECT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Spooled, nullptr);
  EXPECT_EQ(filesIn(dir_), 0u);
}

TEST_F(HTTPSpool, WithoutAFolderBodiesStayInMemory) {
  // Undoes the folder set by SetUp; the 3 MiB body is over the bound, so only the missing folder
  // keeps it in memory.
  SetPageSpoolFolder("");
  HTTPResponse r = get("/large", 1u << 20);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Spooled, nullptr);
  EXPECT_TRUE(r.Body == large_);
}

}  // namespace
}  // namespace pelorix::protocol
