// What the fuzzer knows of each control code of the protocol: the record sizes its buffers
// are measured against, where it is served, and which device registers it may write.
#pragma once

#include <VexloPublic.h>

#include <cstddef>
#include <cstdint>

// Register areas a request may write; the rest of the device belongs to no request.
enum WriteArea : uint32_t {
    kWritesNothing = 0,
    kConfigBlock = 1,   // region 0, the 32-byte configuration block
    kMailboxWindow = 2, // region 0, the 2 KB window of the inbound mailbox
    kAnyRegister = 4,   // a power transition programs the whole device
};

enum class Record : uint8_t {
    None,
    Settings,
    BankEvents,
    Message,
    RegisterRead,
    ReceiveFlag,
};

struct CodeInfo {
    const char *name;
    ULONG code;
    size_t inputSize;  // the record the driver reads, 0 for none
    size_t outputSize; // the least output the driver fills, 0 for none
    Record record;
    uint32_t writes;
};

extern const CodeInfo kCodes[];
extern const size_t kCodeCount;

// The catalog entry of a code, or nullptr for a code the protocol does not assign.
const CodeInfo *FindCode(ULONG code);
bool IsCallerContextCode(ULONG code);
