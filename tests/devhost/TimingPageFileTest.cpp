// Timing pages: what the device host creates and a reader maps through the descriptor it is
// handed, which lets it neither write the page nor cut it short.
#include <devhost/TimingPageFile.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace {

using devhost::TimingPageFile;
using devhost::UniqueFd;

TEST(TimingPageFile, AReaderSeesWhatTheCreatorWritesAndCanNeitherWriteNorResizeIt)
{
    std::string error;
    std::unique_ptr<TimingPageFile> created = TimingPageFile::Create(error);
    ASSERT_NE(created, nullptr) << error;
    ASSERT_NE(created->WritablePage(), nullptr);
    created->WritablePage()->StreamStarted(96000, 32);
    created->WritablePage()->Record(7, 1, 1, 1000, 900, 950, 1010);

    UniqueFd shared = created->Share();
    ASSERT_TRUE(shared);
    std::unique_ptr<TimingPageFile> opened = TimingPageFile::Map(shared.Get(), error);
    ASSERT_NE(opened, nullptr) << error;
    EXPECT_EQ(opened->WritablePage(), nullptr);
    EXPECT_FALSE(opened->Share());
    EXPECT_EQ(opened->Page().Stream().rate, 96000u);
    hardware::BankTiming timing{};
    ASSERT_TRUE(opened->Page().Read(1, timing));
    EXPECT_EQ(timing.counter, 7u);
    EXPECT_EQ(timing.raisedNs, 1010);

    // Whoever holds the descriptor: no shorter, no longer, no writes, no writable mapping.
    struct stat before {};
    ASSERT_EQ(::fstat(shared.Get(), &before), 0);
    EXPECT_NE(::ftruncate(shared.Get(), 0), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(shared.Get(), before.st_size * 2), 0);
    EXPECT_EQ(errno, EPERM);
    char byte = 1;
    EXPECT_NE(::pwrite(shared.Get(), &byte, 1, 0), 1);
    EXPECT_EQ(::mmap(nullptr, static_cast<size_t>(before.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, shared.Get(), 0),
              MAP_FAILED);
    EXPECT_EQ(errno, EPERM);

    // The creator goes on writing, and the reader sees it.
    created->WritablePage()->Record(8, 0, 2, 2000, 1900, 1950, 2010);
    ASSERT_TRUE(opened->Page().Read(2, timing));
    EXPECT_EQ(timing.counter, 8u);
}

TEST(TimingPageFile, RefusesMemoryThatHoldsNoPage)
{
    struct Case {
        const char *what;
        off_t length;
        const char *error;
    };
    for (const Case &memory : {Case{"too short", 64, "too short"}, Case{"all zero", 1 << 20, "another version"}}) {
        UniqueFd fd(::memfd_create("not-a-page", MFD_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.Get(), memory.length), 0);
        std::string error;
        EXPECT_EQ(TimingPageFile::Map(fd.Get(), error), nullptr) << memory.what;
        EXPECT_NE(error.find(memory.error), std::string::npos) << memory.what << ": " << error;
    }
}

} // namespace
