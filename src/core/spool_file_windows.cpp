/*
 * Spools a body into a temporary file through Win32 handles, then maps it for reading. Append
 * advances the file and size_ together; Seal creates the mapping object and its view, after which
 * Append refuses more. The text from View points into the mapped view and ends with the object's
 * life.
 */
#include "core/spool_file.h"

#include "core/path.h"
#include "core/path_windows.h"
#include "core/uuid.h"

#include <fmt/format.h>

#include <windows.h>

#include <algorithm>

namespace pelorix::core {

// Each member keeps its empty value until its step succeeds, so the destructor can release a file
// that was only partly set up.
struct SpoolFile::Handles {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  void* view = nullptr;
};

namespace {

Error fileError(std::string_view what, const std::string& path, DWORD err) {
  return Errorf("файл приёма страницы {} ({}): {}", path, what, SystemMessage(err));
}

}  // namespace

SpoolFile::SpoolFile(std::string path, std::unique_ptr<Handles> h) : path_(std::move(path)), h_(std::move(h)) {}

Result<std::unique_ptr<SpoolFile>> SpoolFile::Create(const std::string& folder, std::string_view base) {
  for (int attempt = 0;; attempt++) {
    const std::string path = JoinPath(folder, fmt::format(".{}.tmp-{}", base, NewUUID().substr(0, 8)));
    // Removed by the system when its last handle closes, even when the hub is killed.
    HANDLE f = CreateFileW(NativeWidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      auto h = std::make_unique<Handles>();
      h->file = f;
      return std::unique_ptr<SpoolFile>(new SpoolFile(path, std::move(h)));
    }
    const DWORD err = GetLastError();
    // Only a taken name is worth another try, with a new random suffix; after the fourth attempt,
    // or on any other error, the caller gets the failure.
    if (err != ERROR_FILE_EXISTS || attempt >= 3) return fileError("open", path, err);
  }
}

// Releases in reverse order of creation: view, mapping, file. No delete call is needed, as the
// file was opened with FILE_FLAG_DELETE_ON_CLOSE.
SpoolFile::~SpoolFile() {
  if (h_->view) UnmapViewOfFile(h_->view);
  if (h_->mapping) CloseHandle(h_->mapping);
  if (h_->file != INVALID_HANDLE_VALUE) CloseHandle(h_->file);
}

Status SpoolFile::Append(std::string_view bytes) {
  if (h_->file == INVALID_HANDLE_VALUE || h_->view) return Error("файл приёма уже закрыт для записи");
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so a larger body goes in pieces of at most 1 GiB: 2.5 GiB as
    // 1, 1 and 0.5.
    const DWORD chunk = DWORD(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h_->file, bytes.data(), chunk, &written, nullptr)) return fileError("write", path_, GetLastError());
    bytes.remove_prefix(written);
    size_ += written;
  }
  return OK();
}

Status SpoolFile::Seal() {
  // CreateFileMappingW fails on an empty file, so that case succeeds here with an empty view.
  if (h_->view || size_ == 0) return OK();
  // Zero sizes here and in MapViewOfFile mean the whole file as it stands, so all writing must be
  // done by now.
  h_->mapping = CreateFileMappingW(h_->file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!h_->mapping) return fileError("CreateFileMapping", path_, GetLastError());
  h_->view = MapViewOfFile(h_->mapping, FILE_MAP_READ, 0, 0, 0);
  if (!h_->view) return fileError("MapViewOfFile", path_, GetLastError());
  view_ = std::string_view(static_cast<const char*>(h_->view), size_t(size_));
  return OK();
}

}  // namespace pelorix::core
