// Small helpers shared by the files of the store.
#pragma once

#include "core/error.h"
#include "protocol/logger.h"
#include "storage/records.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pelorix::storage::detail {

bool blank(std::string_view s);
// To the hub's log, or to stderr while there is none yet.
void warn(protocol::Logger* logger, const std::string& message);
int64_t nowMillis();
int64_t nowSeconds();
// prefix, Unix milliseconds, "_" and the first characters of a new UUID.
std::string newID(std::string_view prefix, size_t uuidChars);
// "Скан_" with the local date and time as YYYYMMDD_HHMMSS.
std::string defaultTitle();
core::Error docNotFound();
core::Error pageNotFound();
// True when no name in the record can point outside the document's folder.
bool safeToServe(const Document& d);
PageMeta* findPage(Document& d, std::string_view pageID);
// The first line of a document's page journal: it names the meta.json bytes it continues.
std::string journalHeaderFor(std::string_view metaBytes);

}  // namespace pelorix::storage::detail
