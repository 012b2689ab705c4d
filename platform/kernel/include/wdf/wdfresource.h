// Framework resource lists: the hardware resources the PnP manager assigned to a device.
#pragma once

#include <wdf/wdfobject.h>

extern "C" {
ULONG WdfCmResourceListGetCount(WDFCMRESLIST List);
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index);
}
