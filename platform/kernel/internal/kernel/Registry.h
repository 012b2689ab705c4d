// The registry the kernel's drivers see: the machine hive of the store the host opened.
#pragma once

#include <registry/Store.h>

namespace kernel {

// The host hands the kernel its machine's store before loading drivers; without one, every
// registry call of a driver fails as on a system whose registry cannot be reached.
void SetRegistryStore(registry::Store *store);

} // namespace kernel
