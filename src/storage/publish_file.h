// Putting a finished temporary file under its final name without ever replacing a file that
// is already there: what delivery into a folder that other programs read needs.
#pragma once

#include "core/error.h"

#include <string>

namespace pelorix::storage {

// Gives the temporary file the final name. false (the temporary file stays) when a file of
// that name exists; an error for anything else.
core::Result<bool> PublishNoReplace(const std::string& tempPath, const std::string& finalPath);

}  // namespace pelorix::storage
