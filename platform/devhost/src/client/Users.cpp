#include <devhost/Users.h>

#include <pwd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace devhost {

namespace {

struct Entry {
    std::string name;
    std::string home;
};

std::optional<Entry> Lookup(uid_t uid)
{
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd *found = nullptr;
    int failed;
    while ((failed = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (failed != 0 || found == nullptr) {
        return std::nullopt;
    }
    return Entry{found->pw_name != nullptr ? found->pw_name : "", found->pw_dir != nullptr ? found->pw_dir : ""};
}

} // namespace

std::filesystem::path HomeOfUser(uid_t uid)
{
    std::optional<Entry> entry = Lookup(uid);
    if (!entry || entry->home.empty() || entry->home.front() != '/') {
        return {};
    }
    return entry->home;
}

std::string DescribeUser(uid_t uid)
{
    std::string number = "uid " + std::to_string(uid);
    std::optional<Entry> entry = Lookup(uid);
    return entry && !entry->name.empty() ? entry->name + " (" + number + ")" : number;
}

} // namespace devhost
