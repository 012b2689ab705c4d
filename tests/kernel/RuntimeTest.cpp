// The run-time pieces drivers lean on: bounded wide formatting and spin locks with their IRQL.
#include <ntstrsafe.h>
#include <wdf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <thread>

namespace {

struct FormatCase {
    const char *name;
    std::function<NTSTATUS(PWCHAR, size_t)> format;
    std::u16string expected;
};

TEST(KernelStrings, WideFormatWritesTheDigitsOfNumericConversions)
{
    const FormatCase cases[] = {
        {"%lld", [](PWCHAR d, size_t n) { return RtlStringCbPrintfW(d, n, u"%lld", LLONG_MIN); },
         u"-9223372036854775808"},
        {"%u", [](PWCHAR d, size_t n) { return RtlStringCbPrintfW(d, n, u"%u", UINT_MAX); }, u"4294967295"},
        {"text around conversions",
         [](PWCHAR d, size_t n) { return RtlStringCbPrintfW(d, n, u"v%u.%u.%u (%lld)", 1u, 1u, 2u, 42LL); },
         u"v1.1.2 (42)"},
        {"width and hex", [](PWCHAR d, size_t n) { return RtlStringCbPrintfW(d, n, u"%08X", 0xBEEFu); }, u"0000BEEF"},
        {"literal percent", [](PWCHAR d, size_t n) { return RtlStringCbPrintfW(d, n, u"%u%%", 100u); }, u"100%"},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(c.format(buffer, sizeof(buffer)), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(buffer), c.expected);
    }
}

TEST(KernelStrings, WideFormatTruncatesToTheBufferAndSaysSo)
{
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // Four characters' room: three digits and the terminator.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, 4 * sizeof(WCHAR), u"%u", 123456u), STATUS_BUFFER_OVERFLOW_STRSAFE);
    EXPECT_EQ(std::u16string(buffer), u"123");
    EXPECT_EQ(buffer[4], u'#') << "nothing is written past the buffer";

    EXPECT_EQ(RtlStringCbPrintfW(buffer, 4 * sizeof(WCHAR), u"%u", 123u), STATUS_SUCCESS) << "an exact fit";
    EXPECT_EQ(std::u16string(buffer), u"123");
}

TEST(KernelStrings, WideFormatRefusesStringAndCharacterConversions)
{
    const FormatCase cases[] = {
        {"%s", [](PWCHAR d, size_t n) { return RtlStringCbPrintfW(d, n, u"name %s", u"x"); }, u""},
        {"%ls", [](PWCHAR d, size_t n) { return RtlStringCbPrintfW(d, n, u"%ls", u"x"); }, u""},
        {"%c", [](PWCHAR d, size_t n) { return RtlStringCbPrintfW(d, n, u"%u%c", 1u, u'x'); }, u""},
        {"%n",
         [](PWCHAR d, size_t n) {
             int written;
             return RtlStringCbPrintfW(d, n, u"%n", &written);
         },
         u""},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(c.format(buffer, sizeof(buffer)), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(std::u16string(buffer), c.expected) << "a refused format leaves an empty string";
    }
}

TEST(KernelSpinLocks, HoldingALockRaisesThisThreadToDispatchLevel)
{
    WDFSPINLOCK outer, inner;
    ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &outer), STATUS_SUCCESS);
    ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &inner), STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    WdfSpinLockAcquire(outer);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KIRQL otherThread = DISPATCH_LEVEL;
    std::thread([&] { otherThread = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(otherThread, PASSIVE_LEVEL) << "IRQL belongs to the thread";

    WdfSpinLockAcquire(inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    WdfSpinLockRelease(inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL) << "the outer lock is still held";
    WdfSpinLockRelease(outer);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    WdfObjectDelete(inner);
    WdfObjectDelete(outer);
}

} // namespace
