// The recognised text of a page, kept beside its images as <page id>_text.json, and the
// matching that the inbox search does over titles and texts.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "pdf/text_pdf.h"

#include <string>
#include <string_view>
#include <vector>

namespace pelorix::storage {

struct PageText {
  int Version = 0;  // the page version whose rendering was read; another version is stale
  pdf::PageText Layout;  // image size and word boxes, as the text layer of a PDF needs them
  std::string Plain;     // words and lines, for search
};

std::string TextFileName(std::string_view pageID);

core::Json ToJson(const PageText& t);
core::Status FromJson(const core::Json& j, PageText& t);

// Lower case for Latin and Cyrillic (ё as е, so either spelling finds both), other text as it
// is: what the search compares.
std::string FoldForSearch(std::string_view text);

// The query's words (split at spaces), each folded; empty when the query has none.
std::vector<std::string> SearchWords(std::string_view query);

// Whether every word occurs somewhere in the folded text.
bool ContainsAll(std::string_view foldedText, const std::vector<std::string>& words);

}  // namespace pelorix::storage
