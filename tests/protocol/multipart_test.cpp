/*
 * Pins down how JPEG bytes are cut out of the data around them and how a multipart body is split
 * into parts. All inputs are inline strings, so no network or file is involved. One constant with
 * JPEG start and end markers serves both groups; it is no decodable picture, as the expectations
 * rest on the markers alone. The multipart cases run from well-formed CRLF bodies to bare line
 * feeds, absent boundaries and a last part without a closing delimiter.
 */
#include "protocol/multipart.h"

#include <gtest/gtest.h>

namespace pelorix::protocol {
namespace {

const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "JFIFdata" + std::string("\xFF\xD9", 2);

TEST(ExtractJPEGBytes, CutsGarbageAround) {
  EXPECT_EQ(ExtractJPEGBytes("garbage" + kJPEG + "tail"), kJPEG);
}

TEST(ExtractJPEGBytes, TwoImagesRunFromFirstStartToSecondEnd) {
  EXPECT_EQ(ExtractJPEGBytes("x" + kJPEG + "mid" + kJPEG + "y"), kJPEG + "mid" + kJPEG);
}

TEST(ExtractJPEGBytes, NoEndMarkerRunsToEnd) {
  // The start marker sits at offset 2 and no FF D9 follows, so the last five of the seven bytes
  // are expected, not an empty result.
  std::string data = std::string("ab\xFF\xD8\xFF\x01\x02", 7);
  EXPECT_EQ(ExtractJPEGBytes(data), data.substr(2));
}

TEST(ExtractJPEGBytes, FallsBackToTwoByteStartAndGivesEmptyWithoutStart) {
  // The length is given because the data holds NUL bytes, at which a plain literal would end. FF
  // D8 is followed by 00, so the three-byte start FF D8 FF cannot match; the two-byte one gives
  // the six bytes between z and q.
  EXPECT_EQ(ExtractJPEGBytes(std::string("z\xFF\xD8\x00\x00\xFF\xD9q", 8)), std::string("\xFF\xD8\x00\x00\xFF\xD9", 6));
  EXPECT_EQ(ExtractJPEGBytes("no jpeg here"), "");
  EXPECT_EQ(ExtractJPEGBytes(""), "");
  // The end pair may not overlap the start marker.
  EXPECT_EQ(ExtractJPEGBytes(std::string("\xFF\xD8\xFF\xD9", 4)), std::string("\xFF\xD8\xFF\xD9", 4));
}

TEST(ParseMultipart, BoundaryFromContentType) {
  std::string body =
      "--b1\r\nContent-Type: application/soap+xml\r\n\r\n<soap/>\r\n"
      "--b1\r\nContent-Type: image/jpeg\r\nContent-ID: <img>\r\n\r\n" + kJPEG + "\r\n--b1--\r\n";
  // The boundary stands between other parameters and in quotes, which must come off to match --b1
  // in the body.
  auto parts = ParseMultipart(body, "multipart/related; type=\"application/xop+xml\"; boundary=\"b1\"; start=\"<x>\"");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Headers.at("content-type"), "application/soap+xml");
  EXPECT_EQ(parts[0].Body, "<soap/>");
  EXPECT_EQ(parts[1].Headers.at("content-id"), "<img>");
  EXPECT_EQ(parts[1].Body, kJPEG);
}

TEST(ParseMultipart, BoundaryFromFirstLineWhenContentTypeNamesNone) {
  std::string body = "--abc\r\nContent-Type: text/plain\r\n\r\nhello\r\n--abc--";
  auto parts = ParseMultipart(body, "multipart/related");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Body, "hello");
}

TEST(ParseMultipart, BareLineFeedsAndPartWithoutBlankLine) {
  // Three delimited sections give two parts: the middle one has no blank line to end its headers
  // and is dropped. The third has blanks before the colon and after the value, and both are
  // trimmed.
  std::string body = "--q\nA: 1\n\nbody1\n--q\nno blank line here\n--q\nContent-Type : image/png \n\nbody3\n--q--\n";
  auto parts = ParseMultipart(body, "multipart/mixed; boundary=q");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Headers.at("a"), "1");
  EXPECT_EQ(parts[0].Body, "body1");
  EXPECT_EQ(parts[1].Headers.at("content-type"), "image/png");
  EXPECT_EQ(parts[1].Body, "body3");
}

TEST(ParseMultipart, LaterHeaderReplacesEarlierAndColonAtStartIgnored) {
  // Header names are lower-cased, so X and x share one key and the later value stays.
  auto parts = ParseMultipart("--z\r\nX: 1\r\nx: 2\r\n: nope\r\n\r\nb\r\n--z--", "boundary=z");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Headers.size(), 1u);
  EXPECT_EQ(parts[0].Headers.at("x"), "2");
}

TEST(ParseMultipart, NoBoundaryOrNoDelimiterGivesEmpty) {
  EXPECT_TRUE(ParseMultipart("", "boundary=a").empty());
  EXPECT_TRUE(ParseMultipart("<soap/>", "application/soap+xml").empty());
  EXPECT_TRUE(ParseMultipart("no delimiter at all", "boundary=zz").empty());
  EXPECT_TRUE(ParseMultipart("--\n", "").empty());
}

TEST(ParseMultipart, UnterminatedLastPartRunsToEnd) {
  auto parts = ParseMultipart("--k\r\nA: b\r\n\r\nrest", "boundary=k");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Body, "rest");
}

}  // namespace
}  // namespace pelorix::protocol
