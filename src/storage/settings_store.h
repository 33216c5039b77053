// The settings owner: config.json (the hub's names, the PINs' stored forms, the scanner
// profiles, the document and eSCL settings). Every reader shares one record that is never
// changed once handed out; a change builds the next record, writes it whole and only then
// hands it out. Its locks are its own: no document, page or text work ever waits for them,
// and a PIN check never waits for a document being written.
#pragma once

#include "core/error.h"
#include "protocol/logger.h"
#include "protocol/types.h"
#include "storage/records.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::storage {

// The hub's own names and the foreign sites it trusts, each list changed only when given.
struct AccessNames {
  std::optional<std::vector<std::string>> AllowedOrigins;  // "http://host[:port]"
  std::optional<std::vector<std::string>> HostNames;       // "scan.office.lan"
};

class SettingsStore {
 public:
  // configPath: config.json (read by Load, written at the first change).
  SettingsStore(std::string configPath, protocol::Logger* logger);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  void SetLogger(protocol::Logger* logger) { logger_.store(logger); }
  // Reads config.json (missing: the defaults; unreadable: the defaults, and the file is kept
  // aside at the first save). Called once, before the hub serves.
  void Load();

  // The settings as one shared record that is never changed once handed out: reading them
  // costs no copy, and a new one is made only by a change of the settings. Hot readers
  // (every changing request, every page change the workers hear of, every state) take this.
  std::shared_ptr<const Config> Settings() const;
  // A copy of the whole record, for callers that change it before handing it back.
  Config GetConfig() const { return *Settings(); }
  // Moves with every change of the settings.
  uint64_t SettingsVersion() const { return version_.load(std::memory_order_acquire); }
  // The stored PIN forms alone (empty: that PIN is off), for the checks of every request.
  struct PINForms {
    std::string Access;
    std::string Admin;
  };
  PINForms GetPINForms() const;

  // Blank name: unchanged. A PIN changes only with its flag; a blank PIN turns it off.
  // Negative retention: unchanged. No default settings: unchanged. A change that cannot be
  // written is refused (ErrorKind::Storage) and not applied; a hub name longer than
  // kMaxNameChars is refused.
  core::Result<Config> UpdateHubSettingsFull(std::string_view hubName, std::string_view accessPIN, bool setAccessPIN,
                                             std::string_view adminPIN, bool setAdminPIN, int retentionHours,
                                             const std::optional<protocol::ScanSettings>& defaultSettings,
                                             const AccessNames& names = {});
  // Sets the recognition switch and the delivery settings (the admin's settings page).
  // Not applied when it cannot be written.
  core::Result<Config> UpdateDocumentSettings(bool textRecognition, std::string_view deliveryFolder,
                                              std::string_view deliveryPattern, std::string_view deliveryFormat);
  // The three switches of scanning from other programs (eSCL). Not applied when it cannot be
  // written.
  core::Result<Config> UpdateESCLSettings(bool server, bool withoutPIN, bool skipInbox);

  // Creates or replaces (by identifier) a profile from the editor; none given gives none.
  std::optional<protocol::ScannerInfo> SaveProfile(const std::optional<protocol::ScannerInfo>& profile);
  // Merges a probe result (or a demo profile) into the profiles.
  void UpsertScanner(const std::optional<protocol::ScannerInfo>& profile);
  void RemoveScanner(std::string_view id);
  std::optional<protocol::ScannerInfo> GetScanner(std::string_view id) const;
  std::vector<protocol::ScannerInfo> ListScanners() const;

  // Told, with no lock held, of every change of the settings the document workers follow
  // (recognition, delivery, eSCL): the documents' observer hears it as a change of no
  // document. Set once, before the hub serves.
  void SetDocumentObserver(std::function<void(const std::string&)> observer);

 private:
  class Change;
  // Tests hold the change lock to show which work waits for it.
  friend struct SettingsChangeLockHolder;

  void warn(const std::string& message) const;

  // Serialises the changes (each reads the current record, writes config.json and hands the
  // next record out) and guards configBroken_; held across the file's write. Readers never
  // take it. Taken before mu_.
  std::mutex changeMu_;
  // Guards current_ alone, held only to copy or replace the pointer (a leaf).
  mutable std::mutex mu_;
  std::shared_ptr<const Config> current_;
  std::atomic<uint64_t> version_{0};
  const std::string configPath_;
  std::atomic<protocol::Logger*> logger_;
  // config.json existed but could not be loaded: it is moved aside before the first save.
  bool configBroken_ = false;
  std::function<void(const std::string&)> observer_;
};

}  // namespace pelorix::storage
