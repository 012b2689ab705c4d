// The process's handle table: values as the system gives them, closing, and use from many threads.
#include "OwnedHandle.h"

#include <win32/HandleTable.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(HandleTable, GivesOutDistinctMultiplesOfFourThatAreNeitherNullNorInvalid)
{
    std::vector<OwnedHandle> events;
    std::set<HANDLE> seen;
    for (int i = 0; i < 100; ++i) {
        events.push_back(NewEvent(false, false));
        HANDLE handle = events.back().get();
        ASSERT_NE(handle, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(handle) % 4, 0u);
        EXPECT_TRUE(seen.insert(handle).second) << handle;
    }
}

TEST(HandleTable, IgnoresTheTwoLowBitsOfAValue)
{
    OwnedHandle event = NewEvent(false, false);
    auto tagged = [&](uintptr_t bits) {
        return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event.get()) | bits);
    };
    ASSERT_TRUE(SetEvent(tagged(1)));
    EXPECT_EQ(WaitForSingleObject(tagged(3), 0), WAIT_OBJECT_0);
}

TEST(HandleTable, ClosesAHandleOnce)
{
    OwnedHandle event = NewEvent(true, true);
    HANDLE handle = event.get();
    ASSERT_TRUE(CloseHandle(event.release()));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    for (HANDLE invalid : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x7FFFFFF0)}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(invalid));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(HandleTable, FindsTheObjectAndTheAccessOfAHandle)
{
    OwnedHandle event(CreateEventExW(nullptr, nullptr, 0, SYNCHRONIZE));
    std::optional<win32::HandleTable::Entry> entry = win32::HandleTable::Process().Find(event.get());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->access, static_cast<DWORD>(SYNCHRONIZE));
    EXPECT_EQ(entry->object->HostType(), devhost::protocol::ObjectType::Event);
    EXPECT_GE(entry->object->HostDescriptor(), 0);
}

TEST(HandleTable, ServesManyThreadsCreatingUsingAndClosingHandles)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
                bool ok = event != nullptr && SetEvent(event) && WaitForSingleObject(event, 0) == WAIT_OBJECT_0 &&
                          CloseHandle(event);
                failures += ok ? 0 : 1;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
}

} // namespace
