// Whether a folder can take the files the hub puts there (the delivery folder): asked when the
// admin names it, and again before each delivery.
#pragma once

#include "core/error.h"

#include <string>

namespace pelorix::storage {

// The folder exists and is a folder. The Russian refusal names the path as given.
core::Status CheckFolder(const std::string& folder);
// As CheckFolder, and a test file can be written into it and removed again.
core::Status CheckFolderWritable(const std::string& folder);

}  // namespace pelorix::storage
