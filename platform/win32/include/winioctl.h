// Device I/O control codes for applications: the same layout the drivers use.
#pragma once

#include <devioctl.h>
