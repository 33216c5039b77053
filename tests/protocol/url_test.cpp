/*
 * Checks two URL helpers. One puts a device's known address in place of a host such as localhost,
 * and the other resolves a reference against a base URL. Bad input gives text back instead of a
 * failure.
 */
#include "protocol/url.h"

#include <gtest/gtest.h>

namespace pelorix::protocol {
namespace {

struct RewriteCase {
  const char* in;
  const char* out;
};

// GoogleTest finds this overload by the argument's type and prints the input URL; without it the
// struct would appear as raw bytes.
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.in; }

class RewriteHost : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteHost, Cases) { EXPECT_EQ(RewriteHostIfNeeded(GetParam().in, "198.51.100.20"), GetParam().out); }

// Only the host is replaced; scheme, port, path and query stay. Names starting with upper-case BRN
// or BRW are replaced but lower-case brn is not, and another IPv4 address or [::1] is left alone.
INSTANTIATE_TEST_SUITE_P(
    Table, RewriteHost,
    ::testing::Values(RewriteCase{"http://localhost:5358/wsd", "http://198.51.100.20:5358/wsd"},
                      RewriteCase{"http://LocalHost/x", "http://198.51.100.20/x"},
                      RewriteCase{"http://BRN3C2AF4A1B2C3:80/WSD/DEVICE", "http://198.51.100.20:80/WSD/DEVICE"},
                      RewriteCase{"https://BRWAABBCC/x?y=1", "https://198.51.100.20/x?y=1"},
                      RewriteCase{"http://127.0.0.1:5357/a", "http://198.51.100.20:5357/a"},
                      RewriteCase{"http://0.0.0.0/a", "http://198.51.100.20/a"},
                      RewriteCase{"http:///a", "http://198.51.100.20/a"},
                      RewriteCase{"http://198.51.100.21/a", "http://198.51.100.21/a"},
                      RewriteCase{"http://brn123456/a", "http://brn123456/a"},
                      RewriteCase{"http://[::1]:80/a", "http://[::1]:80/a"},
                      RewriteCase{"not a url", "not a url"}));

TEST(RewriteHost, EmptyInputsUnchanged) {
  EXPECT_EQ(RewriteHostIfNeeded("", "1.2.3.4"), "");
  EXPECT_EQ(RewriteHostIfNeeded("http://localhost/", ""), "http://localhost/");
}

TEST(ResolveRelativeURL, Cases) {
  EXPECT_EQ(ResolveRelativeURL("http://198.51.100.5/eSCL/ScanJobs", "/eSCL/ScanJobs/42"), "http://198.51.100.5/eSCL/ScanJobs/42");
  EXPECT_EQ(ResolveRelativeURL("http://198.51.100.5:8080/eSCL/ScanJobs", "ScanJobs/7"), "http://198.51.100.5:8080/eSCL/ScanJobs/7");
  // The base's last segment b is dropped, and .. then leads from /a/ up to the root.
  EXPECT_EQ(ResolveRelativeURL("http://h/a/b", "../c"), "http://h/c");
  // Absolute references are returned as they are, without parsing.
  EXPECT_EQ(ResolveRelativeURL("http://h/", "https://other host/%%"), "https://other host/%%");
  // With a base that cannot be parsed, the reference itself is the result.
  EXPECT_EQ(ResolveRelativeURL("::not a base::", "/x"), "/x");
}

}  // namespace
}  // namespace pelorix::protocol
