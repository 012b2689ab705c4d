#include "PrivateRoot.h"

#include <devhost/Users.h>

#include <registry/Store.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// Another user who can change a folder on the way to the root can put another root in its
// place: each folder from `folder` up must be the user's or the system's, and one that others
// may write must be sticky, as /tmp is.
bool CheckFoldersAbove(const std::filesystem::path &root, const std::filesystem::path &folder, std::string &error)
{
    for (std::filesystem::path above = folder;; above = above.parent_path()) {
        struct stat status;
        if (::stat(above.c_str(), &status) != 0) {
            error = SystemError("cannot check the folder " + above.string());
            return false;
        }
        std::string problem;
        if (status.st_uid != 0 && status.st_uid != ::getuid()) {
            problem = "belongs to " + DescribeUser(status.st_uid);
        } else if ((status.st_mode & kWritableByOthers) != 0 && (status.st_mode & S_ISVTX) == 0) {
            problem = "can be written by other users (mode " + ModeText(status.st_mode) + ")";
        }
        if (!problem.empty()) {
            error = "the machine root " + root.string() + " is not private: the folder " + above.string() +
                    " above it " + problem +
                    ", who could move the root away or put another in its place; keep the root in a folder of your "
                    "own (--root or VEXLO_MACHINE_ROOT)";
            return false;
        }
        if (above == above.root_path()) {
            return true;
        }
    }
}

// The root at its real location: the part that exists resolved and checked, then the rest made
// (mode 0700) below it.
std::optional<std::filesystem::path> PlaceRoot(const std::filesystem::path &root, std::string &error)
{
    std::filesystem::path existing = root;
    std::vector<std::filesystem::path> missing;
    struct stat status;
    while (::stat(existing.c_str(), &status) != 0) {
        if (errno != ENOENT || existing == existing.root_path()) {
            error = SystemError("cannot reach the machine root " + root.string());
            return std::nullopt;
        }
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    char real[PATH_MAX];
    if (::realpath(existing.c_str(), real) == nullptr) {
        error = SystemError("cannot resolve the machine root " + root.string());
        return std::nullopt;
    }
    std::filesystem::path placed = real;
    const std::filesystem::path above = missing.empty() ? placed.parent_path() : placed;
    if (!CheckFoldersAbove(root, above, error)) {
        return std::nullopt;
    }
    for (auto part = missing.rbegin(); part != missing.rend(); ++part) {
        placed /= *part;
        if (::mkdir(placed.c_str(), 0700) == 0) {
            continue;
        }
        if (errno != EEXIST) {
            error = SystemError("cannot create the folder " + placed.string()) +
                    "; name a machine root you can write with --root or VEXLO_MACHINE_ROOT";
            return std::nullopt;
        }
        // Someone made it meanwhile: it is used only if it passes as one made here would.
        if (!CheckFoldersAbove(root, placed, error)) {
            return std::nullopt;
        }
    }
    return placed;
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
        error = std::string(what) + " " + folder.string() + " belongs to " + DescribeUser(status.st_uid) + ", not to " +
                DescribeUser(::getuid()) + "; use a machine root of your own (--root or VEXLO_MACHINE_ROOT)";
        return false;
    }
    if ((status.st_mode & kWritableByOthers) != 0) {
        error = std::string(what) + " " + folder.string() + " can be written by other users (mode " +
                ModeText(status.st_mode) +
                "), who could have replaced what is in it; check its contents, then make it private (chmod 700 " +
                folder.string() + ") or use another machine root";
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
    const std::string database = registry::kDatabaseFileName;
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
            error =
                file.string() +
                " is not a plain file (a link?); the host follows no links in its root: move it away and start again";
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
    if (!absolute.has_filename()) {
        absolute = absolute.parent_path(); // "/x/machine/" names "/x/machine"
    }
    std::optional<std::filesystem::path> placed = PlaceRoot(absolute, error);
    if (!placed) {
        return std::nullopt;
    }
    HostPaths paths(*placed);
    if (!ClaimFolder(paths.root, "the machine root", error)) {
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
        error = errno == ELOOP
                    ? path.string() + " is a symbolic link; the host writes through no link: remove it and start again"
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
