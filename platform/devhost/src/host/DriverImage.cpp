#include "DriverImage.h"

#include <dlfcn.h>

namespace devhost {

std::unique_ptr<DriverImage> DriverImage::Load(const std::filesystem::path &path, std::string &error)
{
    // Its own symbols stay local, so that a second driver could never bind to this one's.
    void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        error = std::string("cannot load the driver binary: ") + ::dlerror();
        return nullptr;
    }
    void *entry = ::dlsym(module, "DriverEntry");
    if (entry == nullptr) {
        error = "the driver binary " + path.string() + " exports no DriverEntry";
        ::dlclose(module);
        return nullptr;
    }
    return std::unique_ptr<DriverImage>(new DriverImage(module, reinterpret_cast<PDRIVER_INITIALIZE>(entry), path));
}

DriverImage::~DriverImage()
{
    ::dlclose(module_);
}

std::filesystem::path DefaultDriverPath()
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path(".") : self.parent_path()) / "VexloThunderboltDriver.sys";
}

} // namespace devhost
