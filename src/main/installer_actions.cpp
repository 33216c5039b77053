/*
 * Runs the firewall change, then the recovery setting; a failure is printed and remembered, and
 * the next action still runs.
 */
#include "main/installer_actions.h"

#include <cstdio>

namespace pelorix::hubmain {

int RunInstallerActions(const Options& o) {
  // Checked before either action, so a bad value leaves the recovery settings alone too.
  if (!o.Firewall.empty() && o.Firewall != "add" && o.Firewall != "remove") {
    std::fprintf(stderr, "-firewall: ожидается add или remove, получено «%s»\n", o.Firewall.c_str());
    return 2;
  }
  int rc = 0;
  auto report = [&](const core::Status& st) {
    if (st) return;
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    rc = 1;
  };
  if (!o.Firewall.empty()) report(ChangeFirewallRule(o.Firewall == "add"));
  if (o.ServiceRecovery) report(SetServiceRecovery());
  return rc;
}

}  // namespace pelorix::hubmain
