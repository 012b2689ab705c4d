// What a control keeps besides its window: a record per window, made on first use and dropped
// at WM_NCDESTROY. Only the window's own thread touches the record (messages from other threads
// are served on it), so the lock guards only the map.
#pragma once

#include <winuser.h>

#include <map>
#include <memory>
#include <mutex>

namespace user32::controls {

template <typename State>
class ControlStates {
public:
    State &Of(HWND window)
    {
        std::lock_guard guard(lock_);
        std::unique_ptr<State> &state = states_[window];
        if (!state) {
            state = std::make_unique<State>();
        }
        return *state;
    }

    void Drop(HWND window)
    {
        std::lock_guard guard(lock_);
        states_.erase(window);
    }

private:
    std::mutex lock_;
    std::map<HWND, std::unique_ptr<State>> states_;
};

} // namespace user32::controls
