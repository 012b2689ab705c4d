// The multimedia system's interfaces in use here: its timer.
#pragma once

#include <timeapi.h>
