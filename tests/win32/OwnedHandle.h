// Handles the tests make, each closed when its owner goes; move-only.
#pragma once

#include <wil/resource.h>

#include <windows.h>

using OwnedHandle = wil::UniqueObject;

inline OwnedHandle NewEvent(bool manualReset, bool initialState)
{
    return OwnedHandle(CreateEventW(nullptr, manualReset, initialState, nullptr));
}
