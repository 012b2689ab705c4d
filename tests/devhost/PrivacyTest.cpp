// Who may reach a machine, and what of it: the machine root and everything the host writes
// there are its user's alone; a root that another user owns or could change is refused with the
// reason; nothing is written through a link planted there; and a process of another user is told
// that the host serves someone else. "Another user" is a real one (nobody), taken in a child
// process; a test that cannot take it skips.
#include "HostProcess.h"

#include <devhost/AdminClient.h>
#include <devhost/SystemClient.h>
#include <devhost/TimingPageFile.h>
#include <devhost/Users.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace devhost::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ReadText(const fs::path &path)
{
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Sets the process's file mode mask for a scope, so that what the host makes does not depend on
// the caller's.
class Umask {
public:
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

bool GiveTo(const fs::path &path, uid_t user)
{
    return ::chown(path.c_str(), user, static_cast<gid_t>(-1)) == 0;
}

// Writes one value, so that the registry's database and its journal files exist.
void WriteSetting(const HostPaths &paths)
{
    SystemClient system(paths);
    auto key = system.CreateKey(protocol::kCurrentUser, u"Software\\Privacy", protocol::kKeySetValue);
    ASSERT_EQ(key.status, protocol::SystemStatus::Ok) << SystemClient::LastFailure();
    uint32_t value = 48000;
    EXPECT_EQ(system.SetValue(key.key, u"Rate", 4, {reinterpret_cast<const uint8_t *>(&value), sizeof(value)}),
              protocol::SystemStatus::Ok);
    system.CloseKey(key.key);
}

TEST(PrivateMachineRoot, NothingTheHostWritesCanBeReadByAnotherUser)
{
    Umask permissive(022);
    TemporaryRoot root;
    const std::string database = (fs::path(root.Path()) / "registry.sqlite3").string();
    {
        HostProcess earlier(root);
        ASSERT_TRUE(earlier.Started()) << earlier.StartResult().err;
        WriteSetting(earlier.Paths());
    }
    // What a host of an earlier version left: a root and a registry anyone could read.
    ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((fs::path(root.Path()) / "devhost").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(database.c_str(), 0644), 0);

    HostProcess host(root);
    ASSERT_TRUE(host.Started()) << host.StartResult().err;
    WriteSetting(host.Paths());
    EXPECT_TRUE(fs::exists(database + "-wal"));
    EXPECT_TRUE(fs::exists(database + "-shm"));
    std::vector<fs::path> written{root.Path()};
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root.Path())) {
        written.push_back(entry.path());
    }
    for (const fs::path &path : written) {
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_uid, ::getuid()) << path;
        EXPECT_EQ(status.st_mode & 077, 0u) << path << " has mode " << std::oct << (status.st_mode & 07777);
    }

    // Another user can list nothing, open nothing, and reach nothing of the host's either.
    const std::string descriptors = "/proc/" + std::to_string(host.Pid()) + "/fd";
    std::optional<int> reached = AsUser(kOtherUser, [&] {
        int found = 0;
        if (DIR *listed = ::opendir(root.Path().c_str())) {
            ::closedir(listed);
            found |= 1;
        }
        for (const std::string &file : {database, database + "-wal", host.Paths().log.string()}) {
            int fd = ::open(file.c_str(), O_RDONLY);
            if (fd >= 0 || errno != EACCES) {
                found |= 2;
            }
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (DIR *listed = ::opendir(descriptors.c_str())) {
            ::closedir(listed);
            found |= 4;
        }
        return found;
    });
    if (!reached) {
        GTEST_SKIP() << "this process cannot take the identity of uid " << kOtherUser;
    }
    EXPECT_EQ(*reached, 0) << "another user could list the root (1), open a file in it (2) or reach the host's "
                              "descriptors (4)";
}

TEST(PrivateMachineRoot, TheTimingPageHasNoNameAndNoReaderCanCutItShort)
{
    TemporaryRoot root;
    HostProcess host(root);
    ASSERT_TRUE(host.Started()) << host.StartResult().err;
    json devices = host.Admin({"devices"});
    ASSERT_EQ(devices["devices"].size(), 1u) << devices.dump();
    const unsigned slot = devices["devices"][0]["slot"].get<unsigned>();
    ASSERT_TRUE(devices["devices"][0].value("timingPage", false)) << devices.dump();

    // Nothing in shared memory's namespace to plant beforehand or to open: it is handed out.
    for (const fs::directory_entry &entry : fs::directory_iterator("/dev/shm")) {
        EXPECT_EQ(entry.path().filename().string().find("vexlo-timing-" + std::to_string(host.Pid())),
                  std::string::npos)
            << entry.path();
    }
    std::string error;
    std::optional<AdminReply> handed =
        AdminExchange(host.Paths(), json{{"command", "timing-page"}, {"device", slot}}.dump(), error);
    ASSERT_TRUE(handed && handed->descriptor) << error;
    std::unique_ptr<TimingPageFile> page = TimingPageFile::Map(handed->descriptor.Get(), error);
    ASSERT_NE(page, nullptr) << error;

    ClientProcess stream("stream", root.Path());
    ASSERT_EQ(stream.ReadLine(), "streaming");
    // The holder of the page tries to cut it short mid-stream, as the one who planted it could.
    EXPECT_NE(::ftruncate(handed->descriptor.Get(), 0), 0);
    EXPECT_EQ(errno, EPERM);
    uint64_t seen = page->Page().LastSequence();
    EXPECT_TRUE(WaitUntil([&] { return page->Page().LastSequence() > seen + 10; }))
        << "the device stopped recording banks";
    EXPECT_TRUE(host.Admin({"status"})["ok"]) << "the host did not survive";

    std::optional<int> opened = AsUser(kOtherUser, [&] {
        std::string ignored;
        return TimingPageFile::Open(host.Paths(), slot, ignored) == nullptr ? 0 : 1;
    });
    if (opened) {
        EXPECT_EQ(*opened, 0) << "another user was handed the timing page";
    }
}

struct UnsafeRoot {
    const char *what;
    // Prepares the folder `base` (a fresh private one) and returns the root to start on.
    std::function<fs::path(const fs::path &base)> prepare;
    const char *error; // what the refusal says
    bool otherUser;    // the case needs a folder of another user
};

TEST(PrivateMachineRoot, RefusesARootAnotherUserOwnsOrCouldChangeAndSaysWhy)
{
    const std::vector<UnsafeRoot> cases = {
        {"a root of another user",
         [](const fs::path &base) {
             EXPECT_TRUE(GiveTo(base, kOtherUser));
             return base;
         },
         "belongs to nobody (uid 65534)", true},
        {"a root others may write",
         [](const fs::path &base) {
             ::chmod(base.c_str(), 0777);
             return base;
         },
         "can be written by other users (mode 0777)", false},
        {"a root in a folder of another user",
         [](const fs::path &base) {
             EXPECT_TRUE(GiveTo(base, kOtherUser));
             ::chmod(base.c_str(), 0755);
             return base / "machine";
         },
         "above it belongs to nobody (uid 65534)", true},
        {"a root in a folder others may write that is not sticky",
         [](const fs::path &base) {
             ::chmod(base.c_str(), 0777);
             return base / "share" / "machine";
         },
         "above it can be written by other users (mode 0777)", false},
        {"a host folder others may write",
         [](const fs::path &base) {
             fs::create_directory(base / "devhost");
             ::chmod((base / "devhost").c_str(), 0733);
             return base;
         },
         "the host folder", false},
        {"a registry that is a link",
         [](const fs::path &base) {
             fs::create_symlink(base / "elsewhere.sqlite3", base / "registry.sqlite3");
             return base;
         },
         "is not a plain file (a link?)", false},
    };
    for (const UnsafeRoot &unsafe : cases) {
        if (unsafe.otherUser && ::geteuid() != 0) {
            std::printf("skipped \"%s\": only root can make a folder of another user\n", unsafe.what);
            continue;
        }
        TemporaryRoot base;
        fs::path root = unsafe.prepare(base.Path());
        ProgramResult start = RunProgram({VEXLO_DEVHOST_PROGRAM, "--root", root.string(), "start"});
        EXPECT_NE(start.exitCode, 0) << unsafe.what;
        EXPECT_NE(start.err.find(unsafe.error), std::string::npos) << unsafe.what << ": " << start.err;
        EXPECT_FALSE(fs::exists(root / "devhost" / "devhost.log")) << unsafe.what;
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(root / "registry.sqlite3"))) << unsafe.what;
        EXPECT_FALSE(fs::exists(fs::path(base.Path()) / "elsewhere.sqlite3")) << unsafe.what;
        EXPECT_TRUE(root == fs::path(base.Path()) || !fs::exists(root)) << unsafe.what << ": made " << root;
        ::chmod(base.Path().c_str(), 0700);
    }
}

TEST(PrivateMachineRoot, TheHostWritesThroughNoLinkPlantedInItsFolder)
{
    struct Planted {
        const char *what;
        const char *name; // in the host folder
        bool hard;        // a hard link rather than a symbolic one
        bool folderOfOtherUser;
        const char *error;
    };
    const Planted cases[] = {
        {"a log link in a folder another user owns", "devhost.log", false, true, "belongs to nobody (uid 65534)"},
        {"a log link in the user's own folder", "devhost.log", false, false, "is a symbolic link"},
        {"a hard link as the log", "devhost.log", true, false, "with one name (a hard link?)"},
        {"a lock link", "devhost.lock", false, false, "is a symbolic link"},
    };
    for (const Planted &planted : cases) {
        if (planted.folderOfOtherUser && ::geteuid() != 0) {
            std::printf("skipped \"%s\": only root can make a folder of another user\n", planted.what);
            continue;
        }
        TemporaryRoot root;
        TemporaryRoot elsewhere;
        const fs::path target = fs::path(elsewhere.Path()) / "precious";
        std::ofstream(target) << "the user's own file\n";
        const fs::path folder = fs::path(root.Path()) / "devhost";
        fs::create_directory(folder);
        if (planted.hard) {
            fs::create_hard_link(target, folder / planted.name);
        } else {
            fs::create_symlink(target, folder / planted.name);
        }
        if (planted.folderOfOtherUser) {
            ASSERT_TRUE(GiveTo(root.Path(), kOtherUser) && GiveTo(folder, kOtherUser));
            ::chmod(folder.c_str(), 0755);
        }
        ProgramResult start = RunProgram({VEXLO_DEVHOST_PROGRAM, "--root", root.Path(), "start"});
        EXPECT_NE(start.exitCode, 0) << planted.what;
        EXPECT_NE(start.err.find(planted.error), std::string::npos) << planted.what << ": " << start.err;
        EXPECT_EQ(ReadText(target), "the user's own file\n") << planted.what;
    }
}

TEST(PrivateMachineRoot, WithoutAHomeInTheEnvironmentTheDefaultRootIsInThePasswordDatabasesHome)
{
    const fs::path home = HomeOfUser(::getuid());
    ASSERT_FALSE(home.empty()) << "the password database names no home folder for this user";
    const std::string expected = (home / ".local" / "share" / "vexlo" / "machine").string();
    const std::vector<std::vector<std::string>> environments = {
        {"-u", "HOME"}, {"HOME="}, {"HOME=relative/home"}, {"-u", "HOME", "XDG_DATA_HOME=relative/data"}};
    for (const std::vector<std::string> &environment : environments) {
        std::vector<std::string> command = {"/usr/bin/env", "-u", "VEXLO_MACHINE_ROOT", "-u", "XDG_DATA_HOME"};
        command.insert(command.end(), environment.begin(), environment.end());
        command.insert(command.end(), {VEXLO_DEVHOST_PROGRAM, "status"});
        ProgramResult status = RunProgram(command);
        std::string shown = environment.back();
        EXPECT_NE(status.err.find("no device host answers on " + expected + " "), std::string::npos)
            << shown << ": " << status.err;
    }
}

TEST(AnotherUser, IsToldThatTheHostServesAnotherUser)
{
    TemporaryRoot root;
    if (!GiveTo(root.Path(), kOtherUser)) {
        GTEST_SKIP() << "this process cannot give the machine root to uid " << kOtherUser;
    }
    HostProcess host(root, {}, Launch{kOtherUser, std::nullopt});
    if (host.StartResult().exitCode == 126) {
        GTEST_SKIP() << host.StartResult().err;
    }
    ASSERT_TRUE(host.Started()) << host.StartResult().err;
    ASSERT_GT(host.Pid(), 0);
    const std::string told =
        "serves only the processes of " + DescribeUser(kOtherUser) + ", and this one is of " + DescribeUser(::getuid());

    Client client = host.Connect();
    EXPECT_FALSE(client.EnumerateInterfaces(kAudioInterface));
    EXPECT_EQ(client.LastErrorReason(), protocol::ErrorReason::OtherUser);
    EXPECT_NE(client.LastError().find(told), std::string::npos) << client.LastError();

    SystemClient system(host.Paths());
    EXPECT_EQ(system.OpenKey(protocol::kCurrentUser, u"Software", protocol::kKeyQueryValue).status,
              protocol::SystemStatus::HostUnreachable);
    EXPECT_NE(SystemClient::LastFailure().find(told), std::string::npos) << SystemClient::LastFailure();

    ProgramResult status = host.Cli({"status"});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_NE(status.err.find(told), std::string::npos) << status.err;

    EXPECT_TRUE(WaitUntil([&] { return ReadText(host.Paths().log).find("of another user") != std::string::npos; }))
        << ReadText(host.Paths().log);
    EXPECT_TRUE(host.Terminate()) << "the host of another user did not stop on SIGTERM";
}

} // namespace
} // namespace devhost::test
