// A small program for the shell's tests. It waits until the test lets it go on (so that the test
// sees its caller return while it still runs), then writes what it found about itself to the
// file VEXLO_SHELL_PROBE_OUTPUT names: its process id, parent, session, scheduling policy,
// working folder, open descriptors and arguments, each ended by a NUL.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string Descriptors()
{
    std::string list;
    DIR *folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return "?";
    }
    const int own = dirfd(folder);
    while (dirent *entry = readdir(folder)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
            list += (list.empty() ? "" : " ") + std::string(entry->d_name);
        }
    }
    closedir(folder);
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    const char *output = std::getenv("VEXLO_SHELL_PROBE_OUTPUT");
    if (output == nullptr) {
        std::fprintf(stderr, "Shell Probe: VEXLO_SHELL_PROBE_OUTPUT names no file to write\n");
        return 2;
    }
    const std::string go = std::string(output) + ".go";
    for (int waited = 0; waited < 2000 && access(go.c_str(), F_OK) != 0; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::string record;
    const auto field = [&record](const std::string &text) { record += text + '\0'; };
    field(std::to_string(getpid()));
    field(std::to_string(getppid()));
    field(std::to_string(getsid(0)));
    field(std::to_string(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK));
    field(std::filesystem::current_path().string());
    field(Descriptors());
    for (int index = 1; index < argc; ++index) {
        field(argv[index]);
    }
    // Written whole under another name, then renamed: the test never reads half a record.
    const std::string partial = std::string(output) + ".partial";
    std::ofstream(partial, std::ios::binary) << record;
    std::filesystem::rename(partial, output);
    return 0;
}
