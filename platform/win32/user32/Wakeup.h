// A wake-up descriptor (an eventfd): polls readable once signalled, until drained. The waiter
// drains it before it looks at what it waits for, so a signal after the look is never lost.
#pragma once

#include <optional>

namespace user32 {

class Wakeup {
public:
    // Null when the process has no descriptor left.
    static std::optional<Wakeup> Make();
    ~Wakeup();
    Wakeup(Wakeup &&other) noexcept;
    Wakeup &operator=(Wakeup &&) = delete;
    Wakeup(const Wakeup &) = delete;

    // Any thread, lock held or not.
    void Signal() const;
    void Drain() const;
    int Descriptor() const { return descriptor_; }

private:
    explicit Wakeup(int descriptor) : descriptor_(descriptor) {}

    int descriptor_;
};

} // namespace user32
