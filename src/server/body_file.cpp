/*
 * Finds or makes the one in-memory file that answers sharing a large body send from.
 */
#include "server/body_file.h"

namespace pelorix::server {

std::shared_ptr<BodyFile> BodyFiles::For(const std::shared_ptr<const SharedBody>& body) {
  if (!body || body->Size() < kMinBytes) return nullptr;
  std::lock_guard lk(mu_);
  // Dead bodies' entries go first: a new body may get an old one's address, which is the key.
  for (auto it = files_.begin(); it != files_.end();) it = it->second.body.expired() ? files_.erase(it) : std::next(it);
  auto it = files_.find(body.get());
  if (it != files_.end() && it->second.body.lock() == body) return it->second.file;
  std::shared_ptr<BodyFile> file = BodyFile::Make(*body);
  if (file) files_[body.get()] = Entry{body, file};
  return file;
}

}  // namespace pelorix::server
