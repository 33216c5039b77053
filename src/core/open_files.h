// How many files the process may hold open. Every connection is one, so a hub on the default
// limit (1024 under systemd) ran out at about a thousand open clients and then could not open
// the files of a scan in progress. The hub raises its own limit as far as it may at start and
// keeps some of it in reserve for storage.
#pragma once

#include <cstddef>

namespace pelorix::core {

// Raises the soft limit of open files to the hard limit; returns the limit now in force.
size_t RaiseOpenFileLimit();
// The limit now in force (POSIX: the soft RLIMIT_NOFILE; Windows: no such limit on sockets
// and files, a large number).
size_t OpenFileLimit();

}  // namespace pelorix::core
