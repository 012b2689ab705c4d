// The owner wrapper closes each value exactly once, and never an empty one.
#include <wil/resource.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<HANDLE> closed;

BOOL WINAPI RecordClose(HANDLE handle)
{
    closed.push_back(handle);
    return TRUE;
}

using Owner = wil::UniqueHandle<HANDLE, RecordClose>;

HANDLE Value(uintptr_t value)
{
    return reinterpret_cast<HANDLE>(value);
}

TEST(UniqueHandle, ClosesEachValueOnceWhateverReplacesIt)
{
    closed.clear();
    {
        Owner first(Value(4));
        Owner second(Value(8));
        second = std::move(first); // 8 goes, 4 moves over
        EXPECT_EQ(closed, std::vector<HANDLE>{Value(8)});
        *second.put() = Value(12); // 4 goes before the new value is written
        EXPECT_EQ(closed, (std::vector<HANDLE>{Value(8), Value(4)}));
        HANDLE kept = second.release(); // no longer owned: not closed below
        EXPECT_EQ(kept, Value(12));
        second.reset(Value(16));
        Owner moved(std::move(second));
    }
    EXPECT_EQ(closed, (std::vector<HANDLE>{Value(8), Value(4), Value(16)}));
}

TEST(UniqueHandle, EmptyValuesAreNeverClosed)
{
    closed.clear();
    {
        Owner none;
        Owner invalid(INVALID_HANDLE_VALUE); // what CreateFileW returns on failure
        EXPECT_FALSE(none);
        EXPECT_FALSE(invalid);
    }
    EXPECT_TRUE(closed.empty());
}

} // namespace
