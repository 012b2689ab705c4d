// The Win32 registry functions against the device host that keeps the registry: their return
// codes, the size protocol of what they hand back, and the rights of key handles.
#include "RegistryHost.h"
#include "TestEvents.h"

#include <wil/resource.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace win32::test {
namespace {

std::u16string Wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

// A key handle closed with the test.
class Win32Registry : public ::testing::Test {
protected:
    // Each test works below a key of its own name in HKEY_CURRENT_USER.
    std::u16string Path(std::u16string_view rest = {}) const
    {
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::u16string path = u"Software\\Tests\\" + Wide(test->test_suite_name()) + u"\\" + Wide(test->name());
        for (char16_t &unit : path) {
            unit = unit == u'/' ? u'_' : unit;
        }
        return rest.empty() ? path : path + u"\\" + std::u16string(rest);
    }

    LSTATUS Create(wil::UniqueKey &key, std::u16string_view rest = {}, REGSAM access = KEY_ALL_ACCESS,
                   DWORD *disposition = nullptr)
    {
        return RegCreateKeyExW(HKEY_CURRENT_USER, Path(rest).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                               nullptr, key.put(), disposition);
    }

    LSTATUS Open(wil::UniqueKey &key, std::u16string_view rest = {}, REGSAM access = KEY_READ)
    {
        return RegOpenKeyExW(HKEY_CURRENT_USER, Path(rest).c_str(), 0, access, key.put());
    }

    void SetDword(HKEY key, const char16_t *name, DWORD value)
    {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value)),
                  ERROR_SUCCESS);
    }
};

TEST_F(Win32Registry, CreatesMissingParentsAndReportsTheDisposition)
{
    wil::UniqueKey missing;
    EXPECT_EQ(Open(missing), ERROR_FILE_NOT_FOUND);

    wil::UniqueKey created;
    DWORD disposition = 0;
    ASSERT_EQ(Create(created, u"A\\B", KEY_SET_VALUE, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    wil::UniqueKey again;
    ASSERT_EQ(Create(again, u"a\\b", KEY_SET_VALUE, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

    wil::UniqueKey parent;
    EXPECT_EQ(Open(parent, u"A"), ERROR_SUCCESS);
    wil::UniqueKey below;
    EXPECT_EQ(RegOpenKeyExW(parent.get(), u"B", 0, KEY_READ, below.put()), ERROR_SUCCESS);
    wil::UniqueKey same;
    EXPECT_EQ(RegOpenKeyExW(parent.get(), nullptr, 0, KEY_READ, same.put()), ERROR_SUCCESS);
}

TEST_F(Win32Registry, RefusesBadArgumentsAsTheSystemDoes)
{
    wil::UniqueKey key;
    ASSERT_EQ(Create(key), ERROR_SUCCESS);
    HKEY result = nullptr;
    DWORD size = 4;
    BYTE data[4];
    DWORD reserved = 0;
    struct Case {
        const char *what;
        std::function<LSTATUS()> call;
        LSTATUS expected;
    } cases[] = {
        {"open without a result", [&] { return RegOpenKeyExW(key.get(), nullptr, 0, KEY_READ, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"open with unknown options", [&] { return RegOpenKeyExW(key.get(), nullptr, 0x40, KEY_READ, &result); },
         ERROR_INVALID_PARAMETER},
        {"create without a subkey",
         [&] { return RegCreateKeyExW(key.get(), nullptr, 0, nullptr, 0, KEY_READ, nullptr, &result, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"create a link",
         [&] { return RegCreateKeyExW(key.get(), u"L", 0, nullptr, 2, KEY_READ, nullptr, &result, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"path with an empty name", [&] { return RegOpenKeyExW(key.get(), u"A\\\\B", 0, KEY_READ, &result); },
         ERROR_INVALID_PARAMETER},
        {"query with data but no size",
         [&] { return RegQueryValueExW(key.get(), u"V", nullptr, nullptr, data, nullptr); }, ERROR_INVALID_PARAMETER},
        {"query with a reserved word",
         [&] { return RegQueryValueExW(key.get(), u"V", &reserved, nullptr, data, &size); }, ERROR_INVALID_PARAMETER},
        {"set without data", [&] { return RegSetValueExW(key.get(), u"V", 0, REG_BINARY, nullptr, 4); },
         ERROR_INVALID_PARAMETER},
        {"delete key without a subkey", [&] { return RegDeleteKeyW(key.get(), nullptr); }, ERROR_INVALID_PARAMETER},
        {"no handle", [&] { return RegQueryValueExW(nullptr, u"V", nullptr, nullptr, nullptr, nullptr); },
         ERROR_INVALID_HANDLE},
        {"a made-up handle",
         [&] { return RegQueryValueExW(reinterpret_cast<HKEY>(0x1234), u"V", nullptr, nullptr, nullptr, nullptr); },
         ERROR_INVALID_HANDLE},
        {"synchronous notification",
         [&] { return RegNotifyChangeKeyValue(key.get(), TRUE, REG_NOTIFY_CHANGE_NAME, nullptr, FALSE); },
         ERROR_NOT_SUPPORTED},
        {"notification without an event",
         [&] { return RegNotifyChangeKeyValue(key.get(), TRUE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE); },
         ERROR_INVALID_HANDLE},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(test.call(), test.expected) << test.what;
    }
}

struct SizeCase {
    const char *what;
    bool withBuffer;
    bool withSize;
    DWORD offered;
    LSTATUS expected;
    bool copied;
};

void PrintTo(const SizeCase &test, std::ostream *out)
{
    *out << test.what;
}

class QuerySizes : public Win32Registry, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(QuerySizes, FollowTheSizeProtocol)
{
    const SizeCase &test = GetParam();
    wil::UniqueKey key;
    ASSERT_EQ(Create(key), ERROR_SUCCESS);
    const BYTE stored[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(RegSetValueExW(key.get(), u"Six", 0, REG_BINARY, stored, sizeof(stored)), ERROR_SUCCESS);

    std::vector<BYTE> buffer(16, 0xEE);
    DWORD size = test.offered;
    DWORD type = 0;
    LSTATUS status = RegQueryValueExW(key.get(), u"Six", nullptr, &type, test.withBuffer ? buffer.data() : nullptr,
                                      test.withSize ? &size : nullptr);
    EXPECT_EQ(status, test.expected);
    if (test.expected == ERROR_INVALID_PARAMETER) {
        return;
    }
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    if (test.withSize) {
        EXPECT_EQ(size, sizeof(stored));
    }
    std::vector<BYTE> expected(16, 0xEE);
    if (test.copied) {
        std::memcpy(expected.data(), stored, sizeof(stored));
    }
    EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuerySizes,
                         ::testing::Values(SizeCase{"SizeAskedWithoutBuffer", false, true, 0, ERROR_SUCCESS, false},
                                           SizeCase{"NeitherBufferNorSize", false, false, 0, ERROR_SUCCESS, false},
                                           SizeCase{"ExactBuffer", true, true, 6, ERROR_SUCCESS, true},
                                           SizeCase{"LargerBuffer", true, true, 16, ERROR_SUCCESS, true},
                                           SizeCase{"OneByteShort", true, true, 5, ERROR_MORE_DATA, false},
                                           SizeCase{"EmptyBuffer", true, true, 0, ERROR_MORE_DATA, false},
                                           SizeCase{"BufferWithoutSize", true, false, 0, ERROR_INVALID_PARAMETER,
                                                    false}),
                         [](const ::testing::TestParamInfo<SizeCase> &param) { return std::string(param.param.what); });

TEST_F(Win32Registry, StringReadsOfTheSettingsStoreFitOrFailWhole)
{
    wil::UniqueKey key;
    ASSERT_EQ(Create(key), ERROR_SUCCESS);
    for (size_t length : {500u, 600u}) {
        std::u16string text(length, u'S');
        ASSERT_EQ(RegSetValueExW(key.get(), u"Serial", 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * 2)),
                  ERROR_SUCCESS);
        // 1024 UTF-16 units, of which only the first 1024 bytes are offered.
        std::vector<char16_t> buffer(1024, u'\0');
        DWORD size = 1024;
        LSTATUS status =
            RegQueryValueExW(key.get(), u"Serial", nullptr, nullptr, reinterpret_cast<BYTE *>(buffer.data()), &size);
        if (length == 500) {
            EXPECT_EQ(status, ERROR_SUCCESS);
            EXPECT_EQ(std::u16string(buffer.data()), text);
        } else {
            EXPECT_EQ(status, ERROR_MORE_DATA);
            EXPECT_EQ(size, (length + 1) * 2);
        }
    }
}

TEST_F(Win32Registry, MissingValueAndTheDefaultValue)
{
    wil::UniqueKey key;
    ASSERT_EQ(Create(key), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key.get(), u"Absent", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    SetDword(key.get(), nullptr, 9);
    DWORD value = 0;
    size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(key.get(), u"", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(RegDeleteValueW(key.get(), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key.get(), u""), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32Registry, SetKeyValueCreatesItsSubkeyOrWritesTheKeyItself)
{
    wil::UniqueKey key;
    ASSERT_EQ(Create(key, {}, KEY_WRITE), ERROR_SUCCESS);
    DWORD value = 48000;
    ASSERT_EQ(RegSetKeyValueW(key.get(), u"VX000001\\Deeper", u"SampleRate", REG_DWORD, &value, sizeof(value)),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(key.get(), nullptr, u"Own", REG_DWORD, &value, sizeof(value)), ERROR_SUCCESS);

    wil::UniqueKey device;
    ASSERT_EQ(Open(device, u"VX000001\\Deeper"), ERROR_SUCCESS);
    DWORD read = 0;
    DWORD size = sizeof(read);
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(device.get(), u"SampleRate", nullptr, &type, reinterpret_cast<BYTE *>(&read), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(read, 48000u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    wil::UniqueKey own;
    ASSERT_EQ(Open(own), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(own.get(), u"Own", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
}

TEST_F(Win32Registry, KeyHandlesGrantOnlyTheRightsAskedFor)
{
    wil::UniqueKey setup;
    ASSERT_EQ(Create(setup, u"Child"), ERROR_SUCCESS);
    DWORD value = 1;
    struct Case {
        const char *what;
        REGSAM access;
        std::function<LSTATUS(HKEY)> call;
        LSTATUS expected;
    } cases[] = {
        {"set through KEY_READ", KEY_READ,
         [&](HKEY k) { return RegSetValueExW(k, u"V", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4); },
         ERROR_ACCESS_DENIED},
        {"set key value through KEY_READ", KEY_READ,
         [&](HKEY k) { return RegSetKeyValueW(k, nullptr, u"V", REG_DWORD, &value, 4); }, ERROR_ACCESS_DENIED},
        {"delete value through KEY_READ", KEY_READ, [](HKEY k) { return RegDeleteValueW(k, u"V"); },
         ERROR_ACCESS_DENIED},
        {"create below KEY_READ", KEY_READ,
         [](HKEY k) {
             HKEY sub;
             return RegCreateKeyExW(k, u"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
         },
         ERROR_ACCESS_DENIED},
        {"query through KEY_READ", KEY_READ,
         [](HKEY k) { return RegQueryValueExW(k, u"V", nullptr, nullptr, nullptr, nullptr); }, ERROR_FILE_NOT_FOUND},
        {"query through KEY_SET_VALUE", KEY_SET_VALUE,
         [](HKEY k) { return RegQueryValueExW(k, u"V", nullptr, nullptr, nullptr, nullptr); }, ERROR_ACCESS_DENIED},
        {"enumerate through KEY_SET_VALUE", KEY_SET_VALUE,
         [](HKEY k) {
             char16_t name[64];
             DWORD units = 64;
             return RegEnumKeyExW(k, 0, name, &units, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_ACCESS_DENIED},
        {"notify through KEY_SET_VALUE", KEY_SET_VALUE,
         [](HKEY k) {
             TestEvent event;
             return RegNotifyChangeKeyValue(k, TRUE, REG_NOTIFY_CHANGE_NAME, event.Handle(), TRUE);
         },
         ERROR_ACCESS_DENIED},
        {"delete tree through KEY_WRITE", KEY_WRITE, [](HKEY k) { return RegDeleteTreeW(k, u"Child"); },
         ERROR_ACCESS_DENIED},
        {"set through GENERIC_WRITE", GENERIC_WRITE,
         [&](HKEY k) { return RegSetValueExW(k, u"V", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4); },
         ERROR_SUCCESS},
        {"query through GENERIC_READ", GENERIC_READ,
         [](HKEY k) { return RegQueryValueExW(k, u"V", nullptr, nullptr, nullptr, nullptr); }, ERROR_SUCCESS},
        {"create below MAXIMUM_ALLOWED", MAXIMUM_ALLOWED,
         [](HKEY k) {
             HKEY sub;
             LSTATUS status = RegCreateKeyExW(k, u"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
             RegCloseKey(sub);
             return status;
         },
         ERROR_SUCCESS},
    };
    for (const Case &test : cases) {
        wil::UniqueKey key;
        ASSERT_EQ(Open(key, {}, test.access), ERROR_SUCCESS) << test.what;
        EXPECT_EQ(test.call(key.get()), test.expected) << test.what;
    }
}

TEST_F(Win32Registry, ClosedHandlesAreInvalidAndPredefinedOnesStayOpen)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Path().c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);

    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    wil::UniqueKey reopened;
    EXPECT_EQ(Open(reopened), ERROR_SUCCESS);
}

TEST_F(Win32Registry, DeleteKeyRefusesSubkeysAndDeleteTreeTakesEverything)
{
    wil::UniqueKey top;
    ASSERT_EQ(Create(top), ERROR_SUCCESS);
    wil::UniqueKey child;
    ASSERT_EQ(Create(child, u"A\\B"), ERROR_SUCCESS);
    SetDword(top.get(), u"V", 1);

    EXPECT_EQ(RegDeleteKeyW(top.get(), u"A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(top.get(), u"A\\B"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(top.get(), u"A\\B"), ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(child.get(), u"V", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);

    wil::UniqueKey again;
    ASSERT_EQ(Create(again, u"A\\C"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(top.get(), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(top.get(), u"V", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    wil::UniqueKey gone;
    EXPECT_EQ(Open(gone, u"A"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, Path().c_str()), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, Path().c_str()), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32Registry, EnumeratesSubkeysAndValuesWithTheSizeProtocol)
{
    wil::UniqueKey key;
    ASSERT_EQ(Create(key), ERROR_SUCCESS);
    for (const char16_t *name : {u"Second", u"First"}) {
        wil::UniqueKey sub;
        ASSERT_EQ(RegCreateKeyExW(key.get(), name, 0, nullptr, 0, KEY_READ, nullptr, sub.put(), nullptr),
                  ERROR_SUCCESS);
    }
    SetDword(key.get(), u"Rate", 44100);

    char16_t name[16];
    DWORD units = 5; // "First" needs 6 with its terminator
    EXPECT_EQ(RegEnumKeyExW(key.get(), 0, name, &units, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    units = 16;
    char16_t className[4] = {u'x'};
    DWORD classUnits = 4;
    FILETIME written{1, 1};
    ASSERT_EQ(RegEnumKeyExW(key.get(), 0, name, &units, nullptr, className, &classUnits, &written), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"First");
    EXPECT_EQ(units, 5u);
    EXPECT_EQ(classUnits, 0u);
    EXPECT_EQ(className[0], u'\0');
    units = 16;
    ASSERT_EQ(RegEnumKeyExW(key.get(), 1, name, &units, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Second");
    units = 16;
    EXPECT_EQ(RegEnumKeyExW(key.get(), 2, name, &units, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    units = 16;
    DWORD type = 0;
    DWORD size = 0;
    ASSERT_EQ(RegEnumValueW(key.get(), 0, name, &units, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Rate");
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(size, 4u);
    DWORD rate = 0;
    size = 2;
    units = 16;
    EXPECT_EQ(RegEnumValueW(key.get(), 0, name, &units, nullptr, nullptr, reinterpret_cast<BYTE *>(&rate), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    units = 16;
    ASSERT_EQ(RegEnumValueW(key.get(), 0, name, &units, nullptr, nullptr, reinterpret_cast<BYTE *>(&rate), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    units = 16;
    EXPECT_EQ(RegEnumValueW(key.get(), 1, name, &units, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(Win32Registry, ClassesRootWritesANewClassToTheMachineAndReadsItBack)
{
    std::u16string clsid = u"CLSID\\{" + Wide(::testing::UnitTest::GetInstance()->current_test_info()->name()) + u"}";
    wil::UniqueKey created;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, clsid.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, created.put(),
                              nullptr),
              ERROR_SUCCESS);
    SetDword(created.get(), u"Registered", 1);
    wil::UniqueKey machine;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"Software\\Classes\\" + clsid).c_str(), 0, KEY_READ, machine.put()),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(machine.get(), u"Registered", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
}

} // namespace
} // namespace win32::test
