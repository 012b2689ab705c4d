// Stands in for the control panel program in the plug-in's folder: says that it was started by
// leaving the file "started" beside itself.
#include <filesystem>
#include <fstream>

int main()
{
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    std::ofstream(self.parent_path() / "started") << "started\n";
    return 0;
}
