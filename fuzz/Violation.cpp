#include "Violation.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void Violation(const char *format, ...)
{
    std::fputs("*** fuzz check failed: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}
