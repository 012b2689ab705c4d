#include "BugCheck.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kernel {

void BugCheck(const char *format, ...)
{
    std::fputs("*** kernel stop: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

} // namespace kernel
