#include "protocol/brother_page.h"

#include "protocol/http_client.h"

namespace pelorix::protocol {

namespace {
constexpr std::string_view kSpoolBase = "incoming.page";
}

core::Status BrotherPageBuffer::ReadFrom(BufReader& r, size_t n) {
  if (!spool_) {
    if (auto st = r.ReadFullAppend(mem_, n); !st) return st;
    size_ += n;
    return spoolIfLarge();
  }
  scratch_.resize(n);
  if (auto st = r.ReadFull(scratch_.data(), n); !st) return st;
  if (auto st = spool_->Append(scratch_); !st) return st;
  size_ += n;
  return core::OK();
}

core::Status BrotherPageBuffer::Append(std::string_view bytes) {
  if (spool_) {
    if (auto st = spool_->Append(bytes); !st) return st;
    size_ += bytes.size();
    return core::OK();
  }
  mem_.append(bytes);
  size_ += bytes.size();
  return spoolIfLarge();
}

// With no folder, or no file to be had there, the page stays in memory, as before there were
// files; the cap still holds.
core::Status BrotherPageBuffer::spoolIfLarge() {
  if (b_.SpoolAbove == 0 || size_ <= b_.SpoolAbove) return core::OK();
  const std::string folder = PageSpoolFolder();
  if (folder.empty()) return core::OK();
  auto f = core::SpoolFile::Create(folder, kSpoolBase);
  if (!f) return core::OK();
  if (auto st = (*f)->Append(mem_); !st) return core::OK();
  spool_ = std::move(*f);
  folder_ = folder;
  std::string().swap(mem_);
  return core::OK();
}

core::Result<std::string_view> BrotherPageBuffer::View() {
  if (!spool_) return std::string_view(mem_);
  if (auto st = spool_->Seal(); !st) return st.error();
  return spool_->View();
}

core::Result<std::shared_ptr<const core::SpoolFile>> BrotherPageBuffer::TakeFile(std::string_view part) {
  std::unique_ptr<core::SpoolFile> whole = std::move(spool_);
  const std::string folder = folder_;
  Clear();
  if (!whole) return core::Error("страница не записана в файл");
  if (part.size() == whole->View().size()) return std::shared_ptr<const core::SpoolFile>(std::move(whole));
  // The image is a part of what arrived (bytes before its start or after its end): it gets a
  // file of its own, copied from the mapping, so the page is still never in memory.
  auto f = core::SpoolFile::Create(folder, kSpoolBase);
  if (!f) return f.error();
  if (auto st = (*f)->Append(part); !st) return st.error();
  if (auto st = (*f)->Seal(); !st) return st.error();
  return std::shared_ptr<const core::SpoolFile>(std::move(*f));
}

std::string BrotherPageBuffer::TakeMemory() {
  std::string out = std::move(mem_);
  Clear();
  return out;
}

void BrotherPageBuffer::Clear() {
  mem_.clear();
  spool_.reset();
  scratch_.clear();
  size_ = 0;
}

}  // namespace pelorix::protocol
