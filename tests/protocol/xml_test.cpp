/*
 * Checks reading element content out of XML text by tag name, and escaping text for it. XMLFirst
 * returns the trimmed, entity-decoded content of the first match, or an empty string when nothing
 * matches. XMLAll collects the matches in document order. Matching ignores case and namespace
 * prefixes but does not track nesting, so callers get the text up to the nearest closing tag.
 */
#include "protocol/xml.h"

#include <gtest/gtest.h>

namespace pelorix::protocol {
namespace {

TEST(XMLFirst, FindsElementWhateverItsPrefix) {
  EXPECT_EQ(XMLFirst("<s:Body><wscn:JobId>17</wscn:JobId></s:Body>", "jobid"), "17");
  EXPECT_EQ(XMLFirst("<JobId  xmlns=\"urn:x\">  17 \n</JobId>", "JobId"), "17");
}

TEST(XMLFirst, SelfClosingWithoutBlankNeverMatches) {
  EXPECT_EQ(XMLFirst("<a><wscn:Platen/></a>", "Platen"), "");
}

TEST(XMLFirst, SelfClosingWithBlankRunsToNextClosingTag) {
  EXPECT_EQ(XMLFirst("<Platen /><x>1</x></Platen>", "Platen"), "<x>1</x>");
}

TEST(XMLFirst, PrefixesOfOpenAndCloseMayDifferAndEntitiesAreDecoded) {
  EXPECT_EQ(XMLFirst("<soap:Text xml:lang=\"en\">A &amp; B</env:Text>", "Text"), "A & B");
  // Both numeric forms are covered: &#x41; is hexadecimal 0x41, letter A, and &#66; is decimal 66,
  // letter B.
  EXPECT_EQ(XMLFirst("<T>&lt;&gt;&quot;&#39;&#x41;&#66;&apos;</T>", "T"), "<>\"'AB'");
}

TEST(XMLFirst, NameMustEndAtBlankOrBracket) {
  // ADF is also the start of ADFMaximumSize, so a plain prefix match would wrongly return the
  // element with width 1.
  const char* xml = "<ADFMaximumSize><Width>1</Width></ADFMaximumSize><ADF><Width>2</Width></ADF>";
  EXPECT_EQ(XMLFirst(xml, "ADF"), "<Width>2</Width>");
}

TEST(XMLFirst, NestedSameNameEndsAtFirstClose) {
  EXPECT_EQ(XMLFirst("<a><a>x</a>y</a>", "a"), "<a>x");
}

TEST(XMLFirst, NameIsQuotedNotAPattern) {
  EXPECT_EQ(XMLFirst("<a.b>1</a.b><axb>2</axb>", "a.b"), "1");
  EXPECT_EQ(XMLFirst("<axb>2</axb>", "a.b"), "");
  // As a regular expression a lone parenthesis would not even compile.
  EXPECT_EQ(XMLFirst("<x>1</x>", "("), "");
}

TEST(XMLFirst, MatchesAcrossBinaryBytesAndLineBreaks) {
  std::string xml = "<Data>\n\xFF\xD8\x01\n</Data>";
  EXPECT_EQ(XMLFirst(xml, "data"), "\xFF\xD8\x01");
}

TEST(XMLAll, ReturnsAllInOrder) {
  EXPECT_EQ(XMLAll("<r><Width>300</Width><pwg:Width>600</pwg:Width><Width></Width></r>", "Width"),
            (std::vector<std::string>{"300", "600", ""}));
  EXPECT_TRUE(XMLAll("<r/>", "Width").empty());
}

TEST(XMLAll, LinearOnLargeInputWithManyUnclosedTags) {
  std::string xml;
  // Just one closing tag exists, so one result can come back.
  for (int i = 0; i < 200000; ++i) xml += "<Width>";
  xml += "<Width>5</Width>";
  auto all = XMLAll(xml, "Width");
  ASSERT_EQ(all.size(), 1u);
}

TEST(EscapeXML, EscapesThreeAndQuoteKeepsApostrophe) {
  EXPECT_EQ(EscapeXML("a<b&c\"d'e>"), "a&lt;b&amp;c&quot;d'e&gt;");
  EXPECT_EQ(EscapeXML("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace pelorix::protocol
