#include "UserLock.h"

namespace user32 {

std::mutex &UserLock()
{
    // Never destroyed: windows and queues outlive static destruction until the process ends.
    static std::mutex *const lock = new std::mutex;
    return *lock;
}

} // namespace user32
