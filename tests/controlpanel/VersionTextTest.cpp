// The version texts from files' version resources: three parts of the fixed file version, the
// plug-in's beside the panel's with the mismatch notice, and "Error" for a file without one.
#include <VersionText.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::u16string Wide(const std::string &text)
{
    return {text.begin(), text.end()};
}

// A folder of its own for a panel and, maybe, a plug-in beside it.
class InstallFolder {
public:
    InstallFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "panel-versions-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~InstallFolder() { fs::remove_all(path_); }

    // `source` copied in as `name`; its path.
    std::u16string Put(const char *source, const std::string &name) const
    {
        fs::copy_file(source, path_ / name);
        return Wide((path_ / name).string());
    }

private:
    fs::path path_;
};

TEST(VersionText, AFileGivesThreePartsOfItsFixedVersion)
{
    EXPECT_EQ(GetFileVersionText(Wide(VEXLO_VERSION_1_1_2)), u"1.1.2");
    EXPECT_EQ(GetFileVersionText(Wide(VEXLO_VERSION_1_1_3)), u"1.1.3");
    EXPECT_EQ(GetFileVersionText(u"/no/such/file.dll"), u"Error");
    EXPECT_EQ(GetFileVersionText(Wide(VEXLO_NO_VERSION)), u"Error") << "a program without a version resource";
}

TEST(VersionText, ThePluginBesideThePanelWithTheMismatchNotice)
{
    struct Case {
        const char *plugin; // null: no plug-in file
        const char *shown;
    };
    const Case cases[] = {
        {VEXLO_VERSION_1_1_2, "1.1.2"},
        {VEXLO_VERSION_1_1_2_9, "1.1.2"}, // the fourth part does not count
        {VEXLO_VERSION_1_1_3, "1.1.3 (MISMATCH! Panel: 1.1.2)"},
        {VEXLO_NO_VERSION, "Error (MISMATCH! Panel: 1.1.2)"},
        {nullptr, "Error (MISMATCH! Panel: 1.1.2)"},
    };
    for (const Case &c : cases) {
        InstallFolder folder;
        const std::u16string panel = folder.Put(VEXLO_VERSION_1_1_2, "Vexlo ASIO Control Panel.exe");
        if (c.plugin != nullptr) {
            folder.Put(c.plugin, "Vexlo ASIO Plugin.dll");
        }
        EXPECT_EQ(PluginVersionText(panel), Wide(c.shown)) << (c.plugin ? c.plugin : "no plug-in");
    }
}

} // namespace
