// The one guard of CAsioPlugin's driver methods (see AsioPlugin.h), for its source files.
#pragma once

#include "AsioPlugin.h"
#include "HostNotices.h"

template <typename Body>
ASIOError CAsioPlugin::serialised(Body &&body) noexcept
{
    HostNotices notices;
    ASIOError result = ASE_OK;
    {
        Lock lock(hostCalls, std::defer_lock);
        try {
            lock.lock();
            result = body(lock, notices);
        } catch (...) {
            result = failed(lock);
        }
    }
    notices.deliver();
    return result;
}

template <typename Body>
ASIOError CAsioPlugin::unserialised(Body &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        Lock lock(hostCalls, std::defer_lock);
        return failed(lock);
    }
}

// The host's text buffers of the driver interface: `text` truncated to `size` bytes with its
// terminator.
inline void copyText(char *destination, size_t size, std::string_view text)
{
    const size_t length = std::min(text.size(), size - 1);
    text.copy(destination, length);
    destination[length] = '\0';
}
