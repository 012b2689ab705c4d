#include "FailFast.h"

#include <cstdio>
#include <cstdlib>

namespace devicelib {

void FailFast(const char *what, unsigned long code)
{
    std::fprintf(stderr, "fail-fast: %s (error %lu); the process cannot go on and ends now\n", what, code);
    std::fflush(stderr);
    std::abort();
}

} // namespace devicelib
