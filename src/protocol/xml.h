// Namespace-blind, lenient reading of device XML. Nothing is parsed into a tree: elements are
// found by local name with one linear-time pattern, whatever prefix they carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorix::protocol {

// Content of the first element with that local name (character references decoded, white
// space trimmed), or empty. The name must be followed by white space or ">" in the opening
// tag, so "ADF" never matches "ADFMaximumSize"; nested same-name elements end at the first
// closing tag.
std::string XMLFirst(std::string_view xml, std::string_view name);
// Contents of all non-overlapping matches, left to right, empty ones included.
std::vector<std::string> XMLAll(std::string_view xml, std::string_view name);

// "&" "<" ">" and the double quote become entities; the apostrophe passes unchanged.
std::string EscapeXML(std::string_view s);

// Decodes named, decimal and hexadecimal character references.
std::string UnescapeXMLEntities(std::string_view s);

}  // namespace pelorix::protocol
