// What the Windows installer asks of the installed program, run as its deferred custom
// actions with the installer's rights: the inbound firewall rule that lets the office's other
// PCs reach the hub, and the service's recovery settings. Elsewhere each refuses in Russian.
#pragma once

#include "core/error.h"
#include "main/options.h"

#include <string>

namespace pelorix::hubmain {

// The rule's name in Windows Firewall; the uninstaller removes rules by it.
inline constexpr const char* kFirewallRuleName = "Pelorix Hub";

// add: an inbound allow rule for this executable, TCP, private and domain profiles (an existing
// rule of the name is replaced); remove: every rule of the name (none is no error).
core::Status ChangeFirewallRule(bool add);

// The PelorixHub service restarts 5 s after its first and second failure; the failure count
// resets after a day.
core::Status SetServiceRecovery();

// -firewall add|remove and -service-recovery: each asked-for action, failures on standard
// error; the exit code is 0 when all succeeded, 1 when one failed, 2 for a value other than
// add or remove.
int RunInstallerActions(const Options& o);

}  // namespace pelorix::hubmain
