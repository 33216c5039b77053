/*
 * Cuts a multipart body at its delimiters and splits each piece into headers and content;
 * separately, finds a JPEG stream inside other bytes. The parts own copies of their data, while
 * FindJPEGBytes returns a view that is valid only as long as its input.
 */
#include "protocol/multipart.h"

#include "core/text.h"

#include <re2/re2.h>

#include <cstddef>

namespace pelorix::protocol {

namespace {

// Built once on first use and kept for the life of the process. Latin-1 makes the match bytewise,
// so a header that is not valid UTF-8 can still be searched.
const RE2& boundaryPattern() {
  static const RE2* re = [] {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    opt.set_case_sensitive(false);
    return new RE2("boundary\\s*=\\s*\"?([^;\"\\s]+)\"?", opt);
  }();
  return *re;
}

std::string findBoundary(std::string_view body, std::string_view contentType) {
  re2::StringPiece group;
  if (RE2::PartialMatch(re2::StringPiece(contentType.data(), contentType.size()), boundaryPattern(), &group))
    return std::string(group.data(), group.size());
  // For a body starting "--abc\r\n" the line feed is at 6, the four bytes from 2 are taken, and
  // trimming the carriage return leaves "abc".
  size_t lf = body.find('\n');
  if (lf != std::string_view::npos && lf > 2 && core::HasPrefix(body, "--"))
    return std::string(core::TrimSpace(body.substr(2, lf - 2)));
  return {};
}

MimePart splitPart(std::string_view part, bool& ok) {
  MimePart p;
  size_t sep = part.find("\r\n\r\n");
  size_t sepLen = 4;
  if (sep == std::string_view::npos) {
    sep = part.find("\n\n");
    sepLen = 2;
  }
  ok = sep != std::string_view::npos;
  if (!ok) return p;
  std::string_view head = part.substr(0, sep);
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    line = core::TrimSpace(line);
    size_t colon = line.find(':');
    // Lines without a colon or with nothing before it are skipped; a repeated name keeps its last
    // value.
    if (colon != std::string_view::npos && colon > 0) {
      p.Headers[core::ToLowerASCII(core::TrimSpace(line.substr(0, colon)))] =
          std::string(core::TrimSpace(line.substr(colon + 1)));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  p.Body = std::string(part.substr(sep + sepLen));
  return p;
}

}  // namespace

std::vector<MimePart> ParseMultipart(std::string_view body, std::string_view contentType) {
  std::vector<MimePart> parts;
  if (body.empty()) return parts;
  std::string boundary = findBoundary(body, contentType);
  if (boundary.empty()) return parts;
  std::string delim = "--" + boundary;
  size_t at = body.find(delim);
  if (at == std::string_view::npos) return parts;
  while (true) {
    size_t start = at + delim.size();
    // Two dashes right after the delimiter mark the closing one; whatever follows it is ignored.
    if (body.substr(start, 2) == "--") break;
    if (body.substr(start, 2) == "\r\n") start += 2;
    else if (body.substr(start, 1) == "\n") start += 1;
    size_t next = body.find(delim, start);
    // Without a further delimiter the last part runs to the end of the body.
    size_t end = next == std::string_view::npos ? body.size() : next;
    std::string_view part = body.substr(start, end - start);
    // The line break before a delimiter is not content. Only one is removed, so data that itself
    // ends in a line break keeps it.
    if (core::HasSuffix(part, "\r\n")) part.remove_suffix(2);
    else if (core::HasSuffix(part, "\n")) part.remove_suffix(1);
    if (!part.empty()) {
      bool ok = false;
      MimePart p = splitPart(part, ok);
      if (ok) parts.push_back(std::move(p));
    }
    if (next == std::string_view::npos) break;
    at = next;
  }
  return parts;
}

std::string ExtractJPEGBytes(std::string_view data) { return std::string(FindJPEGBytes(data)); }

std::string_view FindJPEGBytes(std::string_view data) {
  size_t start = data.find("\xFF\xD8\xFF");
  if (start == std::string_view::npos) start = data.find("\xFF\xD8");
  if (start == std::string_view::npos) return {};
  size_t end = data.size();
  // Searching from the back passes over the end marker of an embedded thumbnail. With the start at
  // 3 and FF D9 at 7, end becomes 9 and six bytes are returned.
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(data.size()) - 2;
       i >= static_cast<std::ptrdiff_t>(start) + 2; --i) {
    if (static_cast<unsigned char>(data[i]) == 0xFF && static_cast<unsigned char>(data[i + 1]) == 0xD9) {
      end = static_cast<size_t>(i) + 2;
      break;
    }
  }
  return data.substr(start, end - start);
}

}  // namespace pelorix::protocol
