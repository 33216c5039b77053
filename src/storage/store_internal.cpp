/*
 * Stateless helpers for the store: identifiers and default titles made from the system clock,
 * warnings that work without a logger, ready-made not-found errors, and lookups and name checks on
 * a document record.
 */
#include "storage/store_internal.h"

#include "core/local_time.h"
#include "core/text.h"
#include "core/uuid.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace pelorix::storage::detail {

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

void warn(protocol::Logger* logger, const std::string& message) {
  // The message goes in as an argument, so braces in it are not read as format fields.
  if (logger) protocol::Logger::Warn(logger, "STORAGE", "{}", message);
  else fmt::print(stderr, "[WARN] [STORAGE] {}\n", message);
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t nowSeconds() { return nowMillis() / 1000; }

std::string newID(std::string_view prefix, size_t uuidChars) {
  // With "pg_" and 5 this gives "pg_", the milliseconds, "_" and five UUID characters, which tell
  // apart identifiers made in the same millisecond.
  return fmt::format("{}{}_{}", prefix, nowMillis(), core::NewUUID().substr(0, uuidChars));
}

std::string defaultTitle() {
  std::time_t t = std::time(nullptr);
  std::tm tm = core::LocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return std::string("Скан_") + buf;
}

core::Error docNotFound() { return core::Error("документ не найден", core::ErrorKind::NotFound); }
core::Error pageNotFound() { return core::Error("страница не найдена", core::ErrorKind::NotFound); }

// A damaged or hand-edited meta.json must not lead delete, purge or the page routes to
// files outside the documents folder.
bool safeToServe(const Document& d) {
  // One bad name refuses the whole document, not just its page.
  if (!IsPlainFileName(d.ID)) return false;
  for (const auto& p : d.Pages)
    if (!IsPlainFileName(p.OrigFile) || !IsPlainFileName(p.EditFile) || !IsPlainFileName(p.ThumbFile)) return false;
  return true;
}

// The pointer leads into d.Pages and dangles once that vector reallocates; null when no page
// matches.
PageMeta* findPage(Document& d, std::string_view pageID) {
  for (auto& p : d.Pages)
    if (p.ID == pageID) return &p;
  return nullptr;
}

}  // namespace pelorix::storage::detail
