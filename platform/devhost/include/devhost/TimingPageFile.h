// A device's timing page (hardware/TimingPage.h) in shared memory, so that a process other than
// the device host can read it. The host keeps one memfd per device it plugs in and hands a
// descriptor of it to its own user's processes over the admin socket (the "timing-page"
// command); nothing of it has a name another user could take first or open. Once the host has
// mapped it, the memory is sealed: no holder of a descriptor can shrink, grow or write it, so
// the host's writes never fault on a page someone cut short.
#pragma once

#include <devhost/MachineRoot.h>
#include <devhost/UniqueFd.h>

#include <hardware/TimingPage.h>

#include <memory>
#include <string>

namespace devhost {

class TimingPageFile {
public:
    // A fresh page for the host to write; nothing and `error` when the system refuses.
    static std::unique_ptr<TimingPageFile> Create(std::string &error);
    // Maps the page behind `descriptor` read-only; nothing and `error` when it holds no page.
    static std::unique_ptr<TimingPageFile> Map(int descriptor, std::string &error);
    // The page of device `slot` of the host serving `paths`, mapped read-only.
    static std::unique_ptr<TimingPageFile> Open(const HostPaths &paths, unsigned slot, std::string &error);
    ~TimingPageFile();
    TimingPageFile(const TimingPageFile &) = delete;
    TimingPageFile &operator=(const TimingPageFile &) = delete;

    const hardware::TimingPage &Page() const { return *page_; }
    // Null for a page mapped read-only.
    hardware::TimingPage *WritablePage() const { return memory_ ? page_ : nullptr; }
    // A descriptor of the creator's page for a reader; empty for a reader's page or when none is left.
    UniqueFd Share() const;

private:
    TimingPageFile(hardware::TimingPage *page, UniqueFd memory) : page_(page), memory_(std::move(memory)) {}

    hardware::TimingPage *page_;
    UniqueFd memory_; // the creator's memfd
};

} // namespace devhost
