// Function-driver services: interfaces that the bus driver below offers.
#pragma once

#include <wdf/wdfobject.h>

extern "C" {
NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, const GUID *InterfaceType, PINTERFACE Interface, USHORT Size,
                                 USHORT Version, PVOID InterfaceSpecificData);
}
