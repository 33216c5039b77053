// A quick reader for meta.json files as the hub writes them. Start-up reads one per document,
// thousands of them; the generic JSON reader builds a tree of every file first. This reader
// takes only the plain shape (the record's own keys, each once, integers, texts with the usual
// escapes) and declines anything else, which then goes through the generic reader, so what a
// file means never depends on which of the two read it.
#pragma once

#include "storage/records.h"

#include <string_view>

namespace pelorix::storage {

// True when the text was read into `out`; false when it is not of the plain shape (`out` is
// then left in an unspecified state).
bool ReadPlainDocument(std::string_view text, Document& out);

}  // namespace pelorix::storage
