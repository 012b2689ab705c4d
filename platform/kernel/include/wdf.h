// The Kernel-Mode Driver Framework subset the driver uses.
#pragma once

#include <ntddk.h>
#include <wdf/wdftypes.h>
#include <wdf/wdfobject.h>
#include <wdf/wdfdriver.h>
#include <wdf/wdfdevice.h>
#include <wdf/wdffileobject.h>
#include <wdf/wdfio.h>
#include <wdf/wdfrequest.h>
#include <wdf/wdfmemory.h>
#include <wdf/wdfsync.h>
#include <wdf/wdftimer.h>
#include <wdf/wdfcollection.h>
#include <wdf/wdfresource.h>
#include <wdf/wdffdo.h>
#include <wdf/wdfregistry.h>
#include <wdf/wdfproperty.h>
#include <wdf/wdfinterrupt.h>
