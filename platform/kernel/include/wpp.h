// Software tracing for drivers, the platform's stand-in for the WPP preprocessor: messages go to
// an in-flight recorder of the kernel and, when VEXLO_KERNEL_TRACE names a level (1..5), to stderr.
#pragma once

#include <ntddk.h>

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

extern "C" {
void WppTraceMessage(UCHAR Level, ULONG Flags, const char *Function, const char *Format, ...)
    __attribute__((format(printf, 4, 5)));
void WppInitTracing(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
void WppCleanup(PDRIVER_OBJECT DriverObject);
}

#define WPP_INIT_TRACING(DriverObject, RegistryPath) WppInitTracing((DriverObject), (RegistryPath))
#define WPP_CLEANUP(DriverObject) WppCleanup((DriverObject))
#define TraceEvents(Level, Flags, ...) WppTraceMessage((Level), (Flags), __func__, __VA_ARGS__)
