// The queue tests' temporary folder: the one all test programs share.
#pragma once

#include "support/temp_dir.h"

namespace pelorix::queue::qtest {

using TempDir = testsupport::TempDir;

}  // namespace pelorix::queue::qtest
