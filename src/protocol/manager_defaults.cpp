#include "protocol/manager.h"

namespace pelorix::protocol {

ManagerDrivers ManagerDrivers::Defaults() {
  ManagerDrivers d;
  return d;
}

}  // namespace pelorix::protocol
