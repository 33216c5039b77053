// A GUI-subsystem program has no console of its own: typed in cmd, -help, -version and the
// start line would reach nobody. Where the parent has a console the standard streams that have
// nowhere to go are joined to it; started from Explorer there is none and nothing is written.
#pragma once

namespace pelorix::hubmain {

void attachParentConsole();

}  // namespace pelorix::hubmain
