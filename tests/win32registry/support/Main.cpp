#include "RegistryHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace win32::test {
namespace {

class RegistryHost final : public ::testing::Environment {
public:
    void SetUp() override
    {
        root_ = std::make_unique<devhost::test::TemporaryRoot>();
        ::setenv("VEXLO_MACHINE_ROOT", root_->Path().c_str(), 1);
        host_ = std::make_unique<devhost::test::HostProcess>(*root_);
        ASSERT_TRUE(host_->Started()) << host_->StartResult().err;
    }

    void TearDown() override
    {
        host_.reset();
        root_.reset();
    }

    const std::string &Path() const { return root_->Path(); }

    bool Restart(const std::function<void()> &whileStopped)
    {
        if (!host_->Terminate()) {
            return false;
        }
        host_.reset();
        whileStopped();
        host_ = std::make_unique<devhost::test::HostProcess>(*root_);
        return host_->Started();
    }

private:
    std::unique_ptr<devhost::test::TemporaryRoot> root_;
    std::unique_ptr<devhost::test::HostProcess> host_;
};

RegistryHost *theHost = nullptr;

} // namespace

const std::string &MachineRootPath()
{
    return theHost->Path();
}

bool RestartHost(const std::function<void()> &whileStopped)
{
    return theHost->Restart(whileStopped);
}

} // namespace win32::test

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    win32::test::theHost = new win32::test::RegistryHost;
    ::testing::AddGlobalTestEnvironment(win32::test::theHost); // gtest owns it from here
    return RUN_ALL_TESTS();
}
