// The end of a process that met a system result it cannot go on from: what happened goes to
// standard error, then the process stops at once, without unwinding.
#pragma once

namespace devicelib {

[[noreturn]] void FailFast(const char *what, unsigned long code);

} // namespace devicelib
