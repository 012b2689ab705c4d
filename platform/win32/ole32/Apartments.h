// Which apartment the calling thread is in, for the calls that need one.
#pragma once

namespace ole32 {

// The thread joined an apartment, or the process has a multithreaded apartment, which a thread
// that never joined one belongs to implicitly.
bool ThreadMayUseCom();

} // namespace ole32
