// The records the store keeps on disk: the hub configuration (config.json) and the documents
// with their pages (docs/<id>/meta.json), with their JSON forms in file key order.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/record_fields.h"
#include "protocol/types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::storage {

struct Config {
  std::string HubName;
  std::string ListenAddr;
  std::string AccessPIN;  // stored form; empty when the PIN is off
  std::string AdminPIN;   // stored form; empty when the PIN is off
  int RetentionHours = 0; // below 1: documents are kept for ever
  protocol::ScanSettings DefaultSettings;
  std::vector<protocol::ScannerInfo> Scanners;
  // Beyond the designed keys, each written only when it differs from its default, so a hub
  // that never touches them writes the same config.json as before.
  bool TextRecognition = true;  // pages get their text read in the background
  std::string DeliveryFolder;   // empty: finished documents are not delivered anywhere
  std::string DeliveryPattern;  // empty: kDefaultDeliveryPattern
  std::string DeliveryFormat;   // "pdf" (empty) or "pdf-text"
  // Sites other than the hub's own whose pages may change things ("http://intranet:8080");
  // written only when set, so files without them keep their designed form.
  std::vector<std::string> AllowedOrigins;
  // Names the hub is reached by besides its addresses, localhost and the machine's own name
  // (a DNS alias such as "scan.office.lan"); written only when set.
  std::vector<std::string> HostNames;
  // Scanning from other programs through the hub (eSCL, announced by DNS-SD): off until the
  // admin turns it on. Each key is written only when set.
  bool ESCLServer = false;
  // eSCL clients cannot show a PIN: with an access PIN set they are refused unless this is on.
  bool ESCLWithoutPIN = false;
  // Pages scanned by other programs go only to them, not into the inbox.
  bool ESCLSkipInbox = false;

  bool operator==(const Config&) const = default;
};

// The configuration of a hub that has no config.json yet.
Config DefaultConfig();

// File names of delivered documents: {date} (YYYY-MM-DD), {time} (HH-MM-SS), {profile} and
// {title}, each made safe for a file name; ".pdf" is added.
inline constexpr const char* kDefaultDeliveryPattern = "{date}_{time}_{profile}_{title}";

struct PageMeta {
  std::string ID;
  std::string OrigFile;
  std::string EditFile;
  std::string ThumbFile;
  int Width = 0;
  int Height = 0;
  int DPI = 0;
  std::string Protocol;
  int RotationDeg = 0;
  std::string Filter;
  int Version = 0;
  int64_t CreatedAt = 0;
  bool Straighten = false;  // the rendering is turned straight and cropped (key only when set)
  // Straighten is asked for but the rendering is still the unturned page: a job's page is
  // stored at once and turned in the background (key only when set).
  bool StraightenPending = false;
  // The job asked for pages turned upright and the page's text is still to be looked at: a
  // job's page is stored at once and its orientation found in the background, which then
  // sets its rotation as a manual turn would (key only when set).
  bool UprightPending = false;

  bool operator==(const PageMeta&) const = default;
};

struct Document {
  std::string ID;
  std::string Title;
  std::string Author;
  std::string ScannerID;
  std::string ScannerName;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::vector<PageMeta> Pages;
  // Delivery to the office's folder (keys only once a delivery was tried): the file written,
  // or the Russian reason the last try failed.
  std::string DeliveredFile;
  std::string DeliveryError;
  // A job ended with the document and its delivery has not succeeded yet (key only when set):
  // a hub stopped before the file was written delivers it after its next start.
  bool DeliveryDue = false;

  bool operator==(const Document&) const = default;
};

}  // namespace pelorix::storage

// The field tables: key order is file order; the state leaves out the marks that only the
// background workers read (a page still to be turned or looked at, a delivery still due).
namespace pelorix::core {

template <>
struct RecordTable<storage::Config> {
  using C = storage::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::tuple{
      Key("hubName", &C::HubName),
      Key("listenAddr", &C::ListenAddr),
      Key("accessPin", &C::AccessPIN),
      Key("adminPin", &C::AdminPIN),
      Key("retentionHours", &C::RetentionHours),
      Key("defaultSettings", &C::DefaultSettings),
      Key("scanners", &C::Scanners),
      Key("textRecognition", &C::TextRecognition, Write::UnlessDefault),
      Key("deliveryFolder", &C::DeliveryFolder, Write::UnlessDefault),
      Key("deliveryPattern", &C::DeliveryPattern, Write::UnlessDefault),
      Key("deliveryFormat", &C::DeliveryFormat, Write::UnlessDefault),
      Key("allowedOrigins", &C::AllowedOrigins, Write::UnlessDefault),
      Key("hostNames", &C::HostNames, Write::UnlessDefault),
      Key("esclServer", &C::ESCLServer, Write::UnlessDefault),
      Key("esclWithoutPin", &C::ESCLWithoutPIN, Write::UnlessDefault),
      Key("esclSkipInbox", &C::ESCLSkipInbox, Write::UnlessDefault),
  };
};

template <>
struct RecordTable<storage::PageMeta> {
  using P = storage::PageMeta;
  static constexpr std::string_view name = "PageMeta";
  static constexpr std::string_view goType = "storage.PageMeta";
  static constexpr auto fields = std::tuple{
      Key("id", &P::ID),
      Key("origFile", &P::OrigFile),
      Key("editFile", &P::EditFile),
      Key("thumbFile", &P::ThumbFile),
      Key("width", &P::Width),
      Key("height", &P::Height),
      Key("dpi", &P::DPI),
      Key("protocol", &P::Protocol),
      Key("rotationDeg", &P::RotationDeg),
      Key("filter", &P::Filter),
      Key("version", &P::Version),
      Key("createdAt", &P::CreatedAt),
      Key("straighten", &P::Straighten, Write::UnlessDefault),
      Key("straightenPending", &P::StraightenPending, Write::UnlessDefault, kInFile),
      Key("uprightPending", &P::UprightPending, Write::UnlessDefault, kInFile),
  };
};

template <>
struct RecordTable<storage::Document> {
  using D = storage::Document;
  static constexpr std::string_view name = "Document";
  static constexpr auto fields = std::tuple{
      Key("id", &D::ID),
      Key("title", &D::Title),
      Key("author", &D::Author),
      Key("scannerId", &D::ScannerID),
      Key("scannerName", &D::ScannerName),
      Key("createdAt", &D::CreatedAt),
      Key("updatedAt", &D::UpdatedAt),
      Key("pages", &D::Pages),
      Key("deliveredFile", &D::DeliveredFile, Write::UnlessDefault),
      Key("deliveryError", &D::DeliveryError, Write::UnlessDefault),
      Key("deliveryDue", &D::DeliveryDue, Write::UnlessDefault, kInFile),
  };
};

}  // namespace pelorix::core

namespace pelorix::storage {

// The file forms (meta.json, config.json, the API's document answer).
core::Json ToJson(const Config& c);
core::Json ToJson(const PageMeta& p);
core::Json ToJson(const Document& d);

// Strict decoding into `out`: a wrong type anywhere is an error. Absent keys keep what `out`
// held; a null or absent page list reads as empty, a null profile entry is dropped.
core::Status FromJson(const core::Json& j, Config& out);
core::Status FromJson(const core::Json& j, PageMeta& out);
core::Status FromJson(const core::Json& j, Document& out);

// A title made usable as a download file-name stem.
std::string SafeFileName(std::string_view title);

// Longest title, author or hub name the hub keeps, in characters. Every snapshot carries the
// names and downloads put titles into a header line, so a name of kilobytes costs every client.
inline constexpr size_t kMaxNameChars = 200;
// Characters (code points) of UTF-8 text; a stray byte counts as one.
size_t CharCount(std::string_view text);
// The refusal of a name longer than kMaxNameChars; what says which name ("название документа").
core::Error NameTooLong(std::string_view what);
// The longest start of text with at most kMaxNameChars characters.
std::string_view CutName(std::string_view text);

// True for a single path component: not empty, no separator, not "." or "..".
bool IsPlainFileName(std::string_view name);

}  // namespace pelorix::storage
