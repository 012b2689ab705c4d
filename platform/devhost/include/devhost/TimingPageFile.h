// A device's timing page (hardware/TimingPage.h) in POSIX shared memory, so that a process other
// than the device host can read it. The host creates one for each device it plugs in, named
// after its own process id and a count of the devices it plugged in so far (a slot is used
// again, a name is not), and reports the name in the administration's device list
// ("timingPage"); readers map it read-only by that name.
#pragma once

#include <hardware/TimingPage.h>

#include <sys/types.h>

#include <memory>
#include <string>

namespace devhost {

// "/vexlo-timing-<host pid>-<n>" for the n-th device the host plugged in.
std::string TimingPageName(pid_t host, unsigned plugged);

class TimingPageFile {
public:
    // Creates the named object (replacing one a host of the same process id left behind) with a
    // fresh page; nothing and `error` when the system refuses.
    static std::unique_ptr<TimingPageFile> Create(const std::string &name, std::string &error);
    // Maps an existing page read-only; nothing and `error` when it is absent or holds no page.
    static std::unique_ptr<TimingPageFile> Open(const std::string &name, std::string &error);
    // Unmaps the page; the creator also removes the name.
    ~TimingPageFile();
    TimingPageFile(const TimingPageFile &) = delete;
    TimingPageFile &operator=(const TimingPageFile &) = delete;

    const hardware::TimingPage &Page() const { return *page_; }
    // Null for a page mapped read-only.
    hardware::TimingPage *WritablePage() const { return owner_ ? page_ : nullptr; }
    const std::string &Name() const { return name_; }

private:
    TimingPageFile(std::string name, hardware::TimingPage *page, bool owner);

    std::string name_;
    hardware::TimingPage *page_;
    bool owner_;
};

// Removes the pages of hosts that no longer run (a host that was killed cannot remove its own).
void RemoveStaleTimingPages();

} // namespace devhost
