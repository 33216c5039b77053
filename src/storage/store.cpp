/*
 * Opens the data folder and joins the settings and documents owners into one Store. NewStore makes
 * the docs folder, builds the object and loads settings, then documents, before handing it out;
 * the setters pass one logger or observer to both owners.
 */
#include "storage/store.h"

#include "core/path.h"

#include <filesystem>
#include <system_error>

namespace pelorix::storage {

namespace fs = std::filesystem;

core::Result<std::shared_ptr<Store>> NewStore(const std::string& dir, protocol::Logger* logger) {
  std::string base = dir.empty() ? ResolveDataDir("", false, false).Path : dir;
  fs::path docs = core::PathFromUtf8(base) / "docs";
  std::error_code ec;
  fs::create_directories(docs, ec);
  if (ec) return core::Errorf("mkdir {}: {}", core::Utf8FromPath(docs), core::ErrorCodeText(ec));
  std::shared_ptr<Store> store(new Store(base, logger));
  store->SettingsStore::Load();
  store->DocumentStore::Load();
  return store;
}

// Bases are built before members, so both paths are joined from baseDir before the last
// initializer moves it away.
Store::Store(std::string baseDir, protocol::Logger* logger)
    : SettingsStore(core::JoinPath(baseDir, "config.json"), logger),
      DocumentStore(core::JoinPath(baseDir, "docs"), texts_, logger),
      baseDir_(std::move(baseDir)) {}

void Store::SetLogger(protocol::Logger* logger) {
  SettingsStore::SetLogger(logger);
  DocumentStore::SetLogger(logger);
}

void Store::SetDocumentObserver(std::function<void(const std::string&)> observer) {
  SettingsStore::SetDocumentObserver(observer);
  DocumentStore::SetDocumentObserver(std::move(observer));
}

}  // namespace pelorix::storage
