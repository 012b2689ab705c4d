// What the dynamic loader said when a module last failed to load on this thread, for tools
// that show a person more than the system error code.
#pragma once

#include <string>

namespace win32 {

std::string LastLoaderMessage();

} // namespace win32
