#include "PrivateRoot.h"

#include <devhost/Users.h>

#include <registry/store.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devhost {

namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string SystemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Makes each missing folder of `path` with mode 0700.
bool MakeFolders(const std::filesystem::path &path, std::string &error)
{
    std::filesystem::path made;
    for (const std::filesystem::path &part : path) {
        made /= part;
        struct stat existing;
        if (::lstat(made.c_str(), &existing) == 0) {
            continue;
        }
        if (errno != ENOENT || (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)) {
            error = SystemError("cannot create the folder " + made.string()) +
                    "; name a machine root you can write with --root or VEXLO_MACHINE_ROOT";
            return false;
        }
    }
    return true;
}

// Another user who can change a folder on the way to the root can put another root in its place.
bool CheckAncestors(const std::filesystem::path &root, std::string &error)
{
    for (std::filesystem::path folder = root.parent_path();; folder = folder.parent_path()) {
        struct stat status;
        if (::stat(folder.c_str(), &status) != 0) {
            error = SystemError("cannot check the folder " + folder.string());
            return false;
        }
        std::string problem;
        if (status.st_uid != 0 && status.st_uid != ::getuid()) {
            problem = "belongs to " + DescribeUser(status.st_uid);
        } else if ((status.st_mode & kWritableByOthers) != 0 && (status.st_mode & S_ISVTX) == 0) {
            problem = "can be written by other users (mode " + ModeText(status.st_mode) + ")";
        }
        if (!problem.empty()) {
            error = "the machine root " + root.string() + " is not private: the folder " + folder.string() +
                    " above it " + problem + ", who could move the root away or put another in its place; keep the "
                    "root in a folder of your own (--root or VEXLO_MACHINE_ROOT)";
            return false;
        }
        if (folder == folder.root_path()) {
            return true;
        }
    }
}

// A folder of the host's own: this user's, written by nobody else, read by nobody else from now on.
bool ClaimFolder(const std::filesystem::path &folder, const char *what, std::string &error)
{
    UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (!opened || ::fstat(opened.Get(), &status) != 0) {
        error = errno == ELOOP || errno == ENOTDIR
                    ? folder.string() + " is not a folder; remove it and start again"
                    : SystemError("cannot open " + std::string(what) + " " + folder.string());
        return false;
    }
    if (status.st_uid != ::getuid()) {
        error = std::string(what) + " " + folder.string() + " belongs to " + DescribeUser(status.st_uid) +
                ", not to " + DescribeUser(::getuid()) + "; use a machine root of your own (--root or "
                "VEXLO_MACHINE_ROOT)";
        return false;
    }
    if ((status.st_mode & kWritableByOthers) != 0) {
        error = std::string(what) + " " + folder.string() + " can be written by other users (mode " +
                ModeText(status.st_mode) + "), who could have replaced what is in it; check its contents, then make "
                "it private (chmod 700 " + folder.string() + ") or use another machine root";
        return false;
    }
    if ((status.st_mode & kOthersBits) != 0 && ::fchmod(opened.Get(), 0700) != 0) {
        error = SystemError("cannot make " + std::string(what) + " " + folder.string() + " private");
        return false;
    }
    return true;
}

// The registry's files are the user's settings: plain files of this user's, read by nobody else.
bool ClaimRegistryFiles(const std::filesystem::path &root, std::string &error)
{
    const std::string database = vexlo::registry::kDatabaseFileName;
    for (const std::string &name : {database, database + "-wal", database + "-shm", database + "-journal"}) {
        std::filesystem::path file = root / name;
        struct stat status;
        if (::lstat(file.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            error = SystemError("cannot check " + file.string());
            return false;
        }
        if (!S_ISREG(status.st_mode)) {
            error = file.string() + " is not a plain file (a link?); the host follows no links in its root: move "
                    "it away and start again";
            return false;
        }
        if (status.st_uid != ::getuid()) {
            error = file.string() + " belongs to " + DescribeUser(status.st_uid) + "; move it away and start again";
            return false;
        }
        if ((status.st_mode & kOthersBits) != 0 && ::chmod(file.c_str(), 0600) != 0) {
            error = SystemError("cannot make " + file.string() + " private");
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<HostPaths> ClaimPrivateRoot(const std::filesystem::path &root, std::string &error)
{
    if (root.empty()) {
        error = kNoMachineRoot;
        return std::nullopt;
    }
    std::error_code failed;
    std::filesystem::path absolute = std::filesystem::absolute(root, failed).lexically_normal();
    if (failed) {
        error = "cannot tell where the machine root " + root.string() + " is: " + failed.message();
        return std::nullopt;
    }
    if (!MakeFolders(absolute, error)) {
        return std::nullopt;
    }
    char real[PATH_MAX];
    if (::realpath(absolute.c_str(), real) == nullptr) {
        error = SystemError("cannot resolve the machine root " + absolute.string());
        return std::nullopt;
    }
    HostPaths paths{std::filesystem::path(real)};
    if (!CheckAncestors(paths.root, error) || !ClaimFolder(paths.root, "the machine root", error)) {
        return std::nullopt;
    }
    if (::mkdir(paths.folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = SystemError("cannot create the host folder " + paths.folder.string());
        return std::nullopt;
    }
    if (!ClaimFolder(paths.folder, "the host folder", error) || !ClaimRegistryFiles(paths.root, error)) {
        return std::nullopt;
    }
    return paths;
}

UniqueFd OpenPrivateFile(const std::filesystem::path &path, int flags, std::string &error)
{
    UniqueFd file(::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!file) {
        error = errno == ELOOP ? path.string() + " is a symbolic link; the host writes through no link: remove it and "
                                 "start again"
                               : SystemError("cannot open " + path.string());
        return {};
    }
    struct stat status;
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
        status.st_nlink != 1) {
        error = path.string() + " is not a plain file of " + DescribeUser(::getuid()) +
                " with one name (a hard link?); remove it and start again";
        return {};
    }
    if ((status.st_mode & kOthersBits) != 0 && ::fchmod(file.Get(), 0600) != 0) {
        error = SystemError("cannot make " + path.string() + " private");
        return {};
    }
    return file;
}

} // namespace devhost
