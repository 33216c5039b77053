// No in-memory file to send from: the transport writes the body's pieces.
#include "server/body_file.h"

namespace pelorix::server {

std::shared_ptr<BodyFile> BodyFile::Make(const SharedBody&) { return nullptr; }

BodyFile::~BodyFile() = default;

bool BodyFile::SendTo(intptr_t, uint64_t*) const { return false; }

}  // namespace pelorix::server
