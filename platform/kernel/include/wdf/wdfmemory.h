// Framework memory objects: a buffer with the object that owns it.
#pragma once

#include <wdf/wdfobject.h>

extern "C" {
PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t *BufferSize);
}
