// Small text helpers shared by all subsystems, plus the Go-style placeholders the design's
// messages use: "%q" is Quote(), "% X" is HexSpaced(); "%v" of a bool is fmt's "{}" (true /
// false) and of an absent error the "<nil>" of the Error formatters in core/error.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::core {

std::string_view TrimSpace(std::string_view s);  // ASCII and Unicode white space at both ends
std::string ToLowerASCII(std::string_view s);
// Percent-decoding of a path or query component (%XX becomes its byte; with plusAsSpace, as
// for query values, "+" becomes a blank). A malformed escape stays as written; the strict
// form refuses the whole text instead (none).
std::string PercentDecode(std::string_view s, bool plusAsSpace);
std::optional<std::string> PercentDecodeStrict(std::string_view s, bool plusAsSpace);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool ContainsFoldASCII(std::string_view haystack, std::string_view needle);
std::vector<std::string> Split(std::string_view s, char sep);
// The C0 control characters and DEL: no name a user types holds them.
bool IsControlChar(char c);
bool HasControlChars(std::string_view s);
std::string WithoutControlChars(std::string s);
// A decimal int as Go's Atoi reads it: an optional sign and digits, nothing else (no blanks),
// within the range of int; none otherwise.
std::optional<int> ParseInt(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string SanitizeUTF8(std::string_view s);
bool ValidUTF8(std::string_view s);

// "%q": a double-quoted text with Go's escapes (\n, \t, \", \\, \xNN for invalid bytes,
// \uNNNN for non-printable characters); printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// "% X": bytes as upper-case hexadecimal pairs separated by single blanks.
std::string HexSpaced(std::span<const uint8_t> bytes);
std::string HexSpaced(std::string_view bytes);

// The Russian form of a noun after the count n: one "слово", few "слова", many "слов"
// (1, 21 слово; 2-4, 22 слова; 5-20, 25, 11-14 слов).
std::string_view RussianPlural(int64_t n, std::string_view one, std::string_view few, std::string_view many);

}  // namespace pelorix::core
