// One fuzzer input played against the driver: two client processes open handles on the device
// and send it requests, the device ends banks and sends broadcasts, and after every operation
// the session checks what the driver did against what the request allows.
#pragma once

#include "FuzzInput.h"
#include "HandlePool.h"
#include "UserArena.h"

#include <DriverWorld.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

struct CodeInfo;

class Session {
public:
    // `threadObject`: a thread's body, so that a handle of another object type is on offer.
    Session(DriverWorld &world, PVOID threadObject);
    // Closes what the input left open and puts the device back as a fresh input finds it.
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void Run(FuzzInput &input);
    // The device is gone: the world must be built anew for the next input.
    bool Removed() const { return removed_; }

private:
    static constexpr size_t kSlots = 4;

    struct Slot {
        std::unique_ptr<kernel::FileHandle> file;
        ACCESS_MASK access = 0;
        bool receives = false;
        std::vector<std::thread> waits;
    };

    // The bank events the device may have registered; more than one while a racing rewrite
    // left open which of the record's versions the driver captured.
    struct Registration {
        PKEVENT even;
        PKEVENT odd;
    };

    kernel::LocalProcessCaller &CallerOf(uint8_t selector);
    Slot *PickSlot(uint8_t selector);
    void OpenSlot(uint8_t accessSelector);
    void CloseSlot(Slot &slot, uint8_t how);
    void Ioctl(FuzzInput &input);
    void AsyncWait(FuzzInput &input);
    void StepBank(uint8_t counter);
    void PowerCycle();
    void Broadcast(FuzzInput &input);

    ULONG DecodeCode(FuzzInput &input);
    void BuildRecord(const CodeInfo *info, FuzzInput &input, std::vector<uint8_t> &record);
    // Turns message delivery on for a handle, so that a connection open gets its reply at once.
    void EnsureReceiving(Slot &slot);

    // What the kernel itself answers before the driver sees a request, or STATUS_PENDING when
    // the request reaches the driver.
    NTSTATUS KernelPrecheck(const Slot &slot, ULONG code, const void *input, ULONG inputLength, const void *output,
                            ULONG outputLength) const;
    void CheckRegisterWrites(const char *operation, ULONG code, uint32_t allowed);
    void CheckBankEvents(kernel::LocalProcessCaller &caller, const std::vector<uint8_t> &captured,
                         const std::vector<uint8_t> &rewritten, bool readable, ULONG inputLength, NTSTATUS status);

    DriverWorld &world_;
    kernel::LocalProcessCaller client_;
    kernel::LocalProcessCaller otherClient_;
    HandlePool pool_;
    UserArena arena_;
    std::array<Slot, kSlots> slots_;
    std::vector<Registration> registrations_;
    bool removed_ = false;
    unsigned maps_ = 0;
    unsigned opens_ = 0;
    unsigned deviceMessages_ = 0;
    unsigned waits_ = 0;
};
