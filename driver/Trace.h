// Software trace flags of the driver; messages go through the platform's WPP stand-in.
#pragma once

#include <wpp.h>

#define TRACE_DRIVER 0x00000001
#define TRACE_DEVICE 0x00000002
#define TRACE_QUEUE 0x00000004
#define TRACE_HARDWARE 0x00000008
#define TRACE_INFO 0x00000010
#define TRACE_INTERRUPT 0x00000020
#define TRACE_MESSAGES 0x00000040
