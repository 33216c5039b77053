/*
 * Stands in for the Windows installer steps on POSIX: both actions change nothing and return an
 * error saying so.
 */
#include "main/installer_actions.h"

namespace pelorix::hubmain {

core::Status ChangeFirewallRule(bool) {
  return core::Error("правило брандмауэра Windows настраивает только установщик Windows; здесь его нет");
}

core::Status SetServiceRecovery() {
  return core::Error("восстановление службы Windows настраивает только установщик Windows; здесь его нет");
}

}  // namespace pelorix::hubmain
