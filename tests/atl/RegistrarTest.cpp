// The registrar against the registry the device host keeps: what registration writes and
// unregistration leaves, per machine and per user, and scripts with errors, which change nothing.
#include "RegistryHost.h"
#include "RegistryTree.h"

#include <atlbase.h>
#include <statreg.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace atl::test {
namespace {

// The in-process server's entries, as a module registers its class and an ASIO driver.
constexpr char16_t kServerScript[] = uR"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove %CLSID% = s 'Registrar Test Class'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
        }
    }
}
HKLM
{
    NoRemove Software
    {
        NoRemove ASIO
        {
            ForceRemove '%DRIVER%'
            {
                val CLSID = s '%CLSID%'
                val Description = s '%DRIVER%'
            }
        }
    }
}
)";

constexpr char16_t kModule[] = u"/opt/Vexlo Test/Registrar Test Module.dll";

std::u16string Wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

// Per-user registration for the scope.
class PerUserRegistration {
public:
    PerUserRegistration() { ATL::AtlSetPerUserRegistration(true); }
    ~PerUserRegistration() { ATL::AtlSetPerUserRegistration(false); }
};

class Registrar : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        for (char &c : name) {
            c = c == '/' ? '_' : c;
        }
        // A class id and names of the test's own, so that tests sharing a host keep apart.
        char clsidText[CHARS_IN_GUID];
        std::snprintf(clsidText, sizeof clsidText, "{%08zX-0000-4000-8000-000000000001}",
                      std::hash<std::string>()(name) & 0xFFFFFFFF);
        clsid = Wide(clsidText);
        driver = u"Registrar Test " + Wide(test->name());
        base = u"Software\\Tests\\" + Wide(name);
        ASSERT_EQ(registrar.AddReplacement(u"CLSID", clsid.c_str()), S_OK);
        ASSERT_EQ(registrar.AddReplacement(u"MODULE", kModule), S_OK);
        ASSERT_EQ(registrar.AddReplacement(u"DRIVER", driver.c_str()), S_OK);
        ASSERT_EQ(registrar.AddReplacement(u"BASE", base.c_str()), S_OK);
    }

    // What a test leaves goes, so that the next one (or this one again) starts without it.
    void TearDown() override
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, base.c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, (u"Software\\Classes\\" + ClassKey()).c_str());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (u"Software\\Classes\\" + ClassKey()).c_str());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, AsioKey().c_str());
    }

    std::u16string ClassKey() const { return u"CLSID\\" + clsid; }
    std::u16string ServerKey() const { return ClassKey() + u"\\InprocServer32"; }
    std::u16string AsioKey() const { return u"Software\\ASIO\\" + driver; }

    HRESULT Register(const char16_t *script)
    {
        HRESULT result = registrar.StringRegister(script);
        EXPECT_EQ(result, S_OK) << Narrow(registrar.GetErrorText());
        return result;
    }
    HRESULT Unregister(const char16_t *script)
    {
        HRESULT result = registrar.StringUnregister(script);
        EXPECT_EQ(result, S_OK) << Narrow(registrar.GetErrorText());
        return result;
    }

    std::u16string clsid;
    std::u16string driver;
    std::u16string base;
    ATL::CRegObject registrar;
};

TEST_F(Registrar, RegistersTheServerEntriesAndUnregistersThemAgain)
{
    ASSERT_EQ(Register(kServerScript), S_OK);
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, ClassKey(), nullptr), u"Registrar Test Class");
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, ServerKey(), nullptr), kModule);
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, ServerKey(), u"ThreadingModel"), u"Apartment");
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\" + ClassKey())) << "the machine's classes";
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\" + ClassKey()));
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, AsioKey(), u"CLSID"), clsid);
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, AsioKey(), u"Description"), driver);

    ASSERT_EQ(Unregister(kServerScript), S_OK);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID")) << "NoRemove";
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\ASIO")) << "NoRemove";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, AsioKey()));
}

TEST_F(Registrar, ForceRemoveClearsTheOldTreeBeforeWritingIt)
{
    WriteString(HKEY_CLASSES_ROOT, ClassKey() + u"\\Stale", u"Left", u"over");
    WriteString(HKEY_CLASSES_ROOT, ClassKey(), u"Old", u"value");
    ASSERT_EQ(Register(kServerScript), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey() + u"\\Stale"));
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, ClassKey(), u"Old"), std::nullopt);
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, ServerKey(), nullptr), kModule);
}

TEST_F(Registrar, RegisteringTwiceLeavesOneSetOfEntries)
{
    ASSERT_EQ(Register(kServerScript), S_OK);
    const std::string classes = Dump(HKEY_CLASSES_ROOT, ClassKey());
    const std::string asio = Dump(HKEY_LOCAL_MACHINE, AsioKey());
    ASSERT_NE(classes, "");
    // Another program changes the entries in between: the second registration writes them anew.
    WriteString(HKEY_CLASSES_ROOT, ServerKey(), u"ThreadingModel", u"Free");
    WriteString(HKEY_LOCAL_MACHINE, AsioKey() + u"\\Extra", u"Added", u"elsewhere");

    ASSERT_EQ(Register(kServerScript), S_OK);
    EXPECT_EQ(Dump(HKEY_CLASSES_ROOT, ClassKey()), classes);
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, AsioKey()), asio);
}

TEST_F(Registrar, ASubkeyAnotherProgramAddedKeepsItsParents)
{
    ASSERT_EQ(Register(kServerScript), S_OK);
    WriteString(HKEY_CLASSES_ROOT, ServerKey() + u"\\Extra", u"Owner", u"another program");

    ASSERT_EQ(Unregister(kServerScript), S_OK);
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, ServerKey() + u"\\Extra", u"Owner"), u"another program");
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, ClassKey())) << "a key with a subkey left is not removed";
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, ServerKey(), u"ThreadingModel"), std::nullopt)
        << "the script's values go all the same";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, AsioKey()));
}

TEST_F(Registrar, PerUserRegistrationPutsTheClassesUnderTheUsersKey)
{
    PerUserRegistration perUser;
    ASSERT_EQ(Register(kServerScript), S_OK);
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, u"Software\\Classes\\" + ServerKey(), nullptr), kModule);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\" + ClassKey()));
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, ServerKey(), nullptr), kModule) << "HKCR shows the user's classes";
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, AsioKey(), u"CLSID"), clsid) << "HKLM stays the machine's";

    ASSERT_EQ(Unregister(kServerScript), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\" + ClassKey()));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, AsioKey()));
}

TEST_F(Registrar, NoRemoveKeysStayAndDeleteRemovesATreeOnlyWhenRegistering)
{
    constexpr char16_t script[] = uR"(HKCU
{
    NoRemove '%BASE%'
    {
        Plain
        {
            val Value = s 'plain'
        }
        NoRemove Kept = s 'kept'
        {
            val Named = s 'named'
        }
        Delete Old
    }
})";
    WriteString(HKEY_CURRENT_USER, base + u"\\Old\\Deep", u"Data", u"old");
    ASSERT_EQ(Register(script), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, base + u"\\Old"));
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, base + u"\\Plain", u"Value"), u"plain");
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, base + u"\\Kept", nullptr), u"kept");

    WriteString(HKEY_CURRENT_USER, base + u"\\Old\\Deep", u"Data", u"written again");
    ASSERT_EQ(Unregister(script), S_OK);
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, base + u"\\Old\\Deep", u"Data"), u"written again");
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, base + u"\\Plain"));
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, base + u"\\Kept", nullptr), u"kept")
        << "a NoRemove key keeps its own value";
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, base + u"\\Kept", u"Named"), std::nullopt);
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, base));
}

TEST_F(Registrar, WritesTextAndNumberValues)
{
    constexpr char16_t script[] = uR"(hkcu
{
    noremove '%BASE%' = s ''
    {
        VAL Text = S 'a text'
        val Largest = d '4294967295'
        val Hex = d 0x1F
        val Zero = d 0
    }
})";
    ASSERT_EQ(Register(script), S_OK);
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, base, nullptr), u"") << "keywords and types in any case";
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, base, u"Text"), u"a text");
    EXPECT_EQ(DwordValue(HKEY_CURRENT_USER, base, u"Largest"), 4294967295u);
    EXPECT_EQ(DwordValue(HKEY_CURRENT_USER, base, u"Hex"), 31u);
    EXPECT_EQ(DwordValue(HKEY_CURRENT_USER, base, u"Zero"), 0u);
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, base, u"Largest"), std::nullopt) << "a DWORD, not text";
}

TEST_F(Registrar, PutsReplacementsIntoNamesAndValuesWithoutChangingTheScript)
{
    // A replacement with quotes, braces and spaces in it stays one name or one value.
    ASSERT_EQ(registrar.AddReplacement(u"Where", u"first"), S_OK);
    ASSERT_EQ(registrar.AddReplacement(u"WHERE", u"/tmp/O'Brien {1} }/x y.dll"), S_OK) << "a later one wins";
    ASSERT_EQ(registrar.AddReplacement(u"Key", u"Key 'With' = { Odd } Name"), S_OK);
    constexpr char16_t script[] = uR"(HKCU
{
    NoRemove '%BASE%'
    {
        'Name With Spaces' = s '%where%'
        {
            val 'It''s' = s '100%%'
        }
        %Key% = s %where%
    }
})";
    ASSERT_EQ(Register(script), S_OK);
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, base + u"\\Name With Spaces", nullptr), u"/tmp/O'Brien {1} }/x y.dll");
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, base + u"\\Name With Spaces", u"It's"), u"100%");
    EXPECT_EQ(StringValue(HKEY_CURRENT_USER, base + u"\\Key 'With' = { Odd } Name", nullptr),
              u"/tmp/O'Brien {1} }/x y.dll");
}

TEST_F(Registrar, UnregisteringWhatIsNotThereSucceedsAndCreatesNothing)
{
    ASSERT_EQ(Unregister(kServerScript), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassKey()));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, AsioKey()));
    PerUserRegistration perUser;
    EXPECT_EQ(Unregister(kServerScript), S_OK);
}

// The tests' module keeps its script as its "REGISTRY" resource 106 (TestModule.rgs).
TEST_F(Registrar, ReadsTheScriptFromAModulesResource)
{
    const std::u16string module = Wide(VEXLO_TEST_MODULE);
    const std::u16string server = u"CLSID\\{8A407D09-0B53-474D-A613-E886E231A074}\\InprocServer32";
    ASSERT_EQ(registrar.ResourceRegister(module.c_str(), 106, u"REGISTRY"), S_OK) << Narrow(registrar.GetErrorText());
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, server, nullptr), kModule) << "with this registrar's %MODULE%";
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, server, u"ThreadingModel"), u"Both");
    ASSERT_EQ(registrar.ResourceUnregisterSz(module.c_str(), u"#106", u"registry"), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{8A407D09-0B53-474D-A613-E886E231A074}"));

    EXPECT_EQ(registrar.ResourceRegister(module.c_str(), 107, u"REGISTRY"),
              HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_NE(Narrow(registrar.GetErrorText()).find("has no REGISTRY resource 107"), std::string::npos)
        << Narrow(registrar.GetErrorText());
    EXPECT_EQ(registrar.ResourceRegister(u"/nonexistent/Missing Module.dll", 106, u"REGISTRY"),
              HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(Narrow(registrar.GetErrorText()).find("/nonexistent/Missing Module.dll cannot be loaded"),
              std::string::npos)
        << Narrow(registrar.GetErrorText());
}

struct BadScript {
    const char *name;
    int line;
    const char *says;
    const char16_t *script;
};

class RegistrarRefuses : public Registrar, public ::testing::WithParamInterface<BadScript> {};

// Each script would create the test's key before its error; nothing of it may be written.
TEST_P(RegistrarRefuses, AScriptWithAnErrorNamesTheLineAndChangesNothing)
{
    ASSERT_EQ(registrar.AddReplacement(u"LONG", std::u16string(256, u'K').c_str()), S_OK);
    const BadScript &bad = GetParam();
    EXPECT_EQ(registrar.StringRegister(bad.script), DISP_E_EXCEPTION);
    const std::string text = Narrow(registrar.GetErrorText());
    EXPECT_EQ(text.rfind("registrar script, line " + std::to_string(bad.line) + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(bad.says), std::string::npos) << text;
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, base));

    EXPECT_EQ(registrar.StringUnregister(bad.script), DISP_E_EXCEPTION) << "nor is anything removed";
    EXPECT_EQ(registrar.StringRegister(u"HKCU { NoRemove '%BASE%' }"), S_OK) << "the registrar is still usable";
    EXPECT_STREQ(Narrow(registrar.GetErrorText()).c_str(), "");
}

#define BAD_SCRIPT_BEGIN u"HKCU\n{\n    NoRemove '%BASE%'\n    {\n        Created = s 'x'\n"
#define BAD_SCRIPT_END u"\n    }\n}\n"

INSTANTIATE_TEST_SUITE_P(
    Registrar, RegistrarRefuses,
    ::testing::Values(
        BadScript{"MissingEquals", 6, "expected '=' after 'val Name', found 's'",
                  BAD_SCRIPT_BEGIN u"        val Name s 'x'" BAD_SCRIPT_END},
        BadScript{"UnknownType", 6, "expected a value type",
                  BAD_SCRIPT_BEGIN u"        val Name = x 'y'" BAD_SCRIPT_END},
        BadScript{"BinaryType", 6, "'b' is not supported",
                  BAD_SCRIPT_BEGIN u"        val Name = b '00'" BAD_SCRIPT_END},
        BadScript{"NotANumber", 6, "'many' is not a DWORD number",
                  BAD_SCRIPT_BEGIN u"        val Count = d 'many'" BAD_SCRIPT_END},
        BadScript{"NumberTooLarge", 6, "not a DWORD number",
                  BAD_SCRIPT_BEGIN u"        val Count = d 4294967296" BAD_SCRIPT_END},
        BadScript{"UnclosedBrace", 5, "'}' to close the '{' of line 4", BAD_SCRIPT_BEGIN},
        BadScript{"UnclosedQuote", 6, "a quoted name is not closed",
                  BAD_SCRIPT_BEGIN u"        Broken = s 'no end" BAD_SCRIPT_END},
        BadScript{"MissingReplacement", 6, "'%NOPE%' has no replacement",
                  BAD_SCRIPT_BEGIN u"        Other = s '%NOPE%'" BAD_SCRIPT_END},
        BadScript{"UnclosedPercent", 6, "is not closed by another '%'",
                  BAD_SCRIPT_BEGIN u"        Other = s '50%'" BAD_SCRIPT_END},
        BadScript{"KeywordAsName", 6, "'val' is a keyword", BAD_SCRIPT_BEGIN u"        NoRemove val" BAD_SCRIPT_END},
        BadScript{"DeleteWithBlock", 6, "takes no value and no subkeys",
                  BAD_SCRIPT_BEGIN u"        Delete Old { }" BAD_SCRIPT_END},
        BadScript{"NameTooLong", 6, "longer than 255 characters", BAD_SCRIPT_BEGIN u"        %LONG%" BAD_SCRIPT_END},
        BadScript{"EmptyName", 6, "is empty", BAD_SCRIPT_BEGIN u"        '' = s 'x'" BAD_SCRIPT_END},
        BadScript{"StrayClosingBrace", 9, "expected a root key (HKCR, HKCU or HKLM), found '}'",
                  BAD_SCRIPT_BEGIN BAD_SCRIPT_END u"}\n"},
        BadScript{"UnknownRoot", 9, "'HKU' is a root key this system does not have",
                  BAD_SCRIPT_BEGIN BAD_SCRIPT_END u"HKU { }\n"},
        BadScript{"MissingBlock", 9, "expected '{' after 'HKLM', found 'Software'",
                  BAD_SCRIPT_BEGIN BAD_SCRIPT_END u"HKLM Software\n"}),
    [](const auto &param) { return std::string(param.param.name); });

} // namespace
} // namespace atl::test
