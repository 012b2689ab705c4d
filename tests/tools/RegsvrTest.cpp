// vexlo-regsvr as a person runs it, against a real device host's registry: what each option
// does to the registry, and the exit code of each way it can fail.
#include "../devicelib/HostMachine.h"

#include <wil/resource.h>

#include <windows.h>

#include <string>

namespace {

using devhost::test::ClientProcess;

const std::string kModule = VEXLO_TEST_MODULE;
constexpr char16_t kClassKey[] = u"CLSID\\{8A407D09-0B53-474D-A613-E886E231A074}\\InprocServer32";
constexpr char16_t kUserClassKey[] = u"Software\\Classes\\CLSID\\{8A407D09-0B53-474D-A613-E886E231A074}";

class Regsvr : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine_.Started()) << machine_.StartError(); }

    // The tool's exit code.
    static int Run(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), VEXLO_REGSVR);
        ClientProcess tool(arguments);
        return tool.EndInput().value_or(-1);
    }

    static bool KeyExists(HKEY root, const char16_t *path)
    {
        wil::UniqueKey key;
        return RegOpenKeyExW(root, path, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
    }

    static std::u16string DefaultValue(HKEY root, const char16_t *path)
    {
        char16_t text[512] = {};
        DWORD size = sizeof text - sizeof(char16_t);
        wil::UniqueKey key;
        if (RegOpenKeyExW(root, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS ||
            RegQueryValueExW(key.get(), u"", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size) !=
                ERROR_SUCCESS) {
            return {};
        }
        return text;
    }

    devicelib::test::HostMachine machine_{""};
};

TEST_F(Regsvr, RegistersAndUnregistersTheServerItLoads)
{
    ASSERT_EQ(Run({kModule}), 0);
    EXPECT_EQ(DefaultValue(HKEY_CLASSES_ROOT, kClassKey), std::u16string(kModule.begin(), kModule.end()));
    ASSERT_EQ(Run({"-u", "-s", kModule}), 0);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID")) << "a key other servers share stays";
}

TEST_F(Regsvr, InstallsPerUserThroughDllInstall)
{
    ASSERT_EQ(Run({"/s", "-i:user", "-n", kModule}), 0);
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kUserClassKey));
    ASSERT_EQ(Run({"-u", "-s", "-i:USER", "-n", kModule}), 0);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUserClassKey));
}

TEST_F(Regsvr, EachFailureHasItsExitCode)
{
    struct Case {
        std::vector<std::string> arguments;
        int code;
        const char *what;
    };
    const Case cases[] = {
        {{}, 1, "no file"},
        {{"-x", kModule}, 1, "an unknown option"},
        {{"-n", kModule}, 1, "-n without -i"},
        {{"/nonexistent/Missing.dll"}, 3, "a file that is not there (a path, not an option)"},
        {{VEXLO_KERNEL32}, 4, "a module that is no server"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Run(c.arguments), c.code) << c.what;
    }
}

} // namespace
