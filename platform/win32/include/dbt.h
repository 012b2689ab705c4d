// Device broadcasts: the events of WM_DEVICECHANGE, the records its lParam points to and the
// filters RegisterDeviceNotificationW takes.
#pragma once

#include <guiddef.h>
#include <windef.h>

// WM_DEVICECHANGE events (wParam).
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEREMOVECOMPLETE 0x8004

// Kinds of device a broadcast record describes.
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005

#ifndef RC_INVOKED

// The header every broadcast record starts with.
typedef struct _DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

// A device interface of one class: as a filter, its class; in a broadcast, also the interface's
// path, which runs past the record's end to its NUL (dbch_size counts it).
typedef struct _DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_W, *PDEV_BROADCAST_DEVICEINTERFACE_W;

static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32 &&
                  offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28,
              "the system's record layout");

#endif // RC_INVOKED
