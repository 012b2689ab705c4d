// The in-flight recorder of driver trace messages, readable by tools and tests.
#pragma once

#include <string>
#include <vector>

namespace kernel {

// The most recent messages, oldest first, each as "function: text".
std::vector<std::string> RecentTraceMessages();

} // namespace kernel
