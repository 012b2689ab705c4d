// The control panel's watcher of device arrivals and removals, and its device record, which the
// device access library fills in for both programs. The watcher's members are defined by the
// control panel; the record is all that the library and the plug-in use.
#pragma once

#include <functional>
#include <memory>
#include <string>

class ThunderboltWatcher {
public:
    // One present device. The serial identifies it everywhere in user mode; the path is the
    // lower-cased interface path that was opened to ask for the information.
    struct Device {
        std::u16string serial;
        std::u16string name;
        std::u16string type;
        std::u16string model;
        std::u16string reserved; // always empty
        std::u16string path;
    };

    using Callback = std::function<void(Device)>;

    ThunderboltWatcher(Callback arrival, Callback removal);
    ~ThunderboltWatcher();
    ThunderboltWatcher(const ThunderboltWatcher &) = delete;
    ThunderboltWatcher &operator=(const ThunderboltWatcher &) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
