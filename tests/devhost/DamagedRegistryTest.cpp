// A registry file damaged while no host runs: the next host start says so on the terminal and in
// its log, keeps the damaged file aside, starts with what could still be read, and writes work
// again and last.
#include "HostProcess.h"

#include <devhost/SystemClient.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace devhost::test {
namespace {

using Status = protocol::SystemStatus;

const std::u16string kDeviceKey = u"SOFTWARE\\Vexlo\\Thunderbolt Driver\\VX000001";
constexpr uint32_t kDword = 4;

std::vector<uint8_t> Dword(uint32_t value)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

std::string Read(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Overwrites `count` bytes at `offset` with bytes of a fixed seed, as dd from /dev/urandom does.
void Scramble(const std::filesystem::path &file, std::streamoff offset, size_t count)
{
    std::mt19937 random(25);
    std::string bytes(count, '\0');
    for (char &byte : bytes) {
        byte = static_cast<char>(random());
    }
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The value `name` of HKCU\<kDeviceKey>, or nothing.
std::optional<uint32_t> StoredValue(const HostProcess &host, std::u16string_view name)
{
    SystemClient client(host.Paths());
    SystemClient::KeyOpened key = client.OpenKey(protocol::kCurrentUser, kDeviceKey, protocol::kKeyQueryValue);
    if (key.status != Status::Ok) {
        return std::nullopt;
    }
    SystemClient::ValueRead read = client.QueryValue(key.key, name);
    if (read.status != Status::Ok || read.data.size() != 4) {
        return std::nullopt;
    }
    uint32_t value;
    std::memcpy(&value, read.data.data(), 4);
    return value;
}

bool Store(const HostProcess &host, std::u16string_view name, uint32_t value)
{
    SystemClient client(host.Paths());
    SystemClient::KeyOpened key =
        client.CreateKey(protocol::kCurrentUser, kDeviceKey, protocol::kKeySetValue | protocol::kKeyQueryValue);
    return key.status == Status::Ok && client.SetValue(key.key, name, kDword, Dword(value)) == Status::Ok;
}

std::vector<std::filesystem::path> SetAside(const TemporaryRoot &root)
{
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(root.Path())) {
        if (entry.path().filename().string().rfind("registry.sqlite3.damaged-", 0) == 0) {
            files.push_back(entry.path());
        }
    }
    return files;
}

TEST(DamagedRegistry, TheHostSaysSoKeepsTheFileAsideRecoversWhatCanBeReadAndWritesAgain)
{
    const struct {
        const char *name;
        std::function<void(const std::filesystem::path &)> damage;
        const char *says;       // in the notice
        bool settingsRecovered; // the values written before are read again
    } cases[] = {
        // The page after the first holds the table of keys: only their index is left of them.
        {"a page of random bytes", [](const auto &file) { Scramble(file, 4096, 4096); }, "SQLite cannot read it", true},
        {"the header overwritten", [](const auto &file) { Scramble(file, 0, 100); }, "SQLite cannot read it", false},
        {"truncated to 0 bytes", [](const auto &file) { std::filesystem::resize_file(file, 0); }, "empty (0 bytes)",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryRoot root;
        const std::filesystem::path file = std::filesystem::path(root.Path()) / "registry.sqlite3";
        {
            HostProcess host(root);
            ASSERT_TRUE(host.Started()) << host.StartResult().err;
            ASSERT_TRUE(Store(host, u"SampleRate", 96000));
            ASSERT_TRUE(Store(host, u"BufferSize", 256));
            ASSERT_TRUE(host.Terminate());
        }
        ASSERT_FALSE(std::filesystem::exists(file.string() + "-wal")) << "the host left its log unmerged";
        c.damage(file);
        const std::string damaged = Read(file);

        {
            HostProcess host(root);
            ASSERT_TRUE(host.Started()) << host.StartResult().err;
            const std::string &terminal = host.StartResult().err;
            EXPECT_NE(terminal.find("notice: the registry " + file.string() + " is damaged"), std::string::npos)
                << terminal;
            EXPECT_NE(terminal.find(c.says), std::string::npos) << terminal;
            ASSERT_EQ(SetAside(root).size(), 1u);
            EXPECT_NE(terminal.find("kept as " + SetAside(root).front().string()), std::string::npos) << terminal;
            EXPECT_NE(Read(host.Paths().log).find("notice: the registry " + file.string() + " is damaged"),
                      std::string::npos);
            EXPECT_TRUE(Read(SetAside(root).front()) == damaged) << "the damaged file is kept as it was";

            EXPECT_EQ(StoredValue(host, u"SampleRate"), c.settingsRecovered ? std::optional(96000u) : std::nullopt);
            EXPECT_EQ(StoredValue(host, u"BufferSize"), c.settingsRecovered ? std::optional(256u) : std::nullopt);
            ASSERT_TRUE(Store(host, u"SampleRate", 44100)) << "a write after the recovery";
            ASSERT_TRUE(host.Terminate());
        }
        HostProcess again(root);
        ASSERT_TRUE(again.Started()) << again.StartResult().err;
        EXPECT_EQ(again.StartResult().err.find("notice"), std::string::npos) << "the new registry is sound";
        EXPECT_EQ(StoredValue(again, u"SampleRate"), 44100u) << "the write lasted";
        EXPECT_EQ(SetAside(root).size(), 1u);
    }
}

} // namespace
} // namespace devhost::test
