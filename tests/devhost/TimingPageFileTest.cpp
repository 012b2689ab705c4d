// Timing pages in shared memory: what the device host creates, a reader maps, and what is left
// of hosts that are gone.
#include <devhost/TimingPageFile.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using devhost::TimingPageFile;

bool Exists(const std::string &name)
{
    int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// The id of a process that has ended.
pid_t EndedProcess()
{
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(TimingPageFile, AReaderSeesWhatTheCreatorWritesAndTheNameGoesWithTheCreator)
{
    const std::string name = devhost::TimingPageName(::getpid(), 900001);
    std::string error;
    {
        std::unique_ptr<TimingPageFile> created = TimingPageFile::Create(name, error);
        ASSERT_NE(created, nullptr) << error;
        ASSERT_NE(created->WritablePage(), nullptr);
        created->WritablePage()->StreamStarted(96000, 32);
        created->WritablePage()->Record(7, 1, 1, 1000, 900, 950, 1010);

        std::unique_ptr<TimingPageFile> opened = TimingPageFile::Open(name, error);
        ASSERT_NE(opened, nullptr) << error;
        EXPECT_EQ(opened->WritablePage(), nullptr);
        EXPECT_EQ(opened->Page().Stream().rate, 96000u);
        hardware::BankTiming timing{};
        ASSERT_TRUE(opened->Page().Read(1, timing));
        EXPECT_EQ(timing.counter, 7u);
        EXPECT_EQ(timing.raisedNs, 1010);
    }
    EXPECT_FALSE(Exists(name));
    EXPECT_EQ(TimingPageFile::Open(name, error), nullptr);
    EXPECT_NE(error.find(name), std::string::npos) << error;
}

TEST(TimingPageFile, RefusesAnObjectThatHoldsNoPage)
{
    const std::string name = devhost::TimingPageName(::getpid(), 900002);
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);   // long enough, but all zero
    ::close(fd);
    std::string error;
    EXPECT_EQ(TimingPageFile::Open(name, error), nullptr);
    EXPECT_NE(error.find("another version"), std::string::npos) << error;
    ::shm_unlink(name.c_str());
}

TEST(TimingPageFile, PagesOfEndedHostsAreRemovedAndThoseOfRunningOnesKept)
{
    const std::string stale = devhost::TimingPageName(EndedProcess(), 1);
    const std::string live = devhost::TimingPageName(::getpid(), 900003);
    for (const std::string &name : {stale, live}) {
        int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    devhost::RemoveStaleTimingPages();
    EXPECT_FALSE(Exists(stale));
    EXPECT_TRUE(Exists(live));
    ::shm_unlink(live.c_str());
}

} // namespace
