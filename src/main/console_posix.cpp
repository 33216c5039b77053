#include "main/console.h"

namespace pelorix::hubmain {

// A POSIX program always has the streams its parent gave it.
void attachParentConsole() {}

}  // namespace pelorix::hubmain
