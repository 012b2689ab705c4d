// A fatal framework or driver error: the kernel stops, as the system would.
#pragma once

namespace kernel {

[[noreturn]] void BugCheck(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace kernel
