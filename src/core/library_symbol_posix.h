// Entry points of a library loaded on first use (dlopen), so an idle hub never maps it.
#pragma once

#include <dlfcn.h>

namespace pelorix::core {

// Looks name up in lib and stores it in slot with slot's own type; false when it is missing.
template <class F>
bool BindSymbol(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

}  // namespace pelorix::core
