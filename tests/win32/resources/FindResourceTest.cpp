// Resources of a loaded module: the section the build linked in is the resource compiler's
// .res file unchanged; every resource is found by number, "#number" and name (without regard to
// case) with the bytes of the file it was made from; languages are chosen as the system chooses;
// and what is not there fails with the system's errors.
#include "TestModuleFiles.h"
#include "../modules/resource.h"

#include <win32/ModuleNotes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using testmodule::ReadFile;
using testmodule::ResourceBytes;

std::vector<std::byte> Bytes(std::string_view text)
{
    const auto *first = reinterpret_cast<const std::byte *>(text.data());
    return std::vector<std::byte>(first, first + text.size());
}

// The images of an .ico file, in its order, which the resource compiler numbers from 1.
std::vector<std::vector<std::byte>> IcoImages(const std::vector<std::byte> &ico)
{
    auto read = [&](size_t at, size_t size) {
        uint32_t value = 0;
        std::memcpy(&value, ico.data() + at, size);
        return value;
    };
    std::vector<std::vector<std::byte>> images;
    for (uint32_t i = 0; i < read(4, 2); ++i) {
        const size_t entry = 6 + 16 * i;
        const uint32_t size = read(entry + 8, 4);
        const uint32_t offset = read(entry + 12, 4);
        images.emplace_back(ico.begin() + offset, ico.begin() + offset + size);
    }
    return images;
}

TEST(ModuleResources, SectionIsTheCompiledResFileByteForByte)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    std::span<const std::byte> note = win32::LoadedModuleNote(module.get(), win32::ModuleNote::Resources);
    const std::vector<std::byte> res = ReadFile(testmodule::kResFile);
    ASSERT_FALSE(res.empty());
    EXPECT_TRUE(std::equal(note.begin(), note.end(), res.begin(), res.end()))
        << "the module's section holds " << note.size() << " bytes, the .res file " << res.size();
}

TEST(ModuleResources, EachResourceHoldsTheBytesOfItsSource)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    std::span<const std::byte> note = win32::LoadedModuleNote(module.get(), win32::ModuleNote::Resources);
    struct Case {
        LPCWSTR type;
        LPCWSTR name;
        std::vector<std::byte> expected;
        std::string what;
    };
    std::vector<Case> cases = {
        {u"REGISTRY", MAKEINTRESOURCEW(IDR_TEST_MODULE), ReadFile(testmodule::kSources / "TestModule.rgs"),
         "registrar script"},
        {RT_MANIFEST, MAKEINTRESOURCEW(ISOLATIONAWARE_MANIFEST_RESOURCE_ID),
         ReadFile(testmodule::kSources / "TestModule.manifest"), "manifest"},
        {u"TEXT", u"Farewell", Bytes("Bye"), "inline data"},
    };
    const std::vector<std::vector<std::byte>> images = IcoImages(ReadFile(testmodule::kIconFile));
    ASSERT_EQ(images.size(), 5u);
    for (size_t i = 0; i < images.size(); ++i) {
        cases.push_back({RT_ICON, MAKEINTRESOURCEW(i + 1), images[i], "icon image " + std::to_string(i + 1)});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HRSRC resource = FindResourceW(module.get(), c.name, c.type);
        ASSERT_NE(resource, nullptr) << GetLastError();
        HGLOBAL loaded = LoadResource(module.get(), resource);
        ASSERT_NE(loaded, nullptr) << GetLastError();
        const auto *data = static_cast<const std::byte *>(LockResource(loaded));
        const DWORD size = SizeofResource(module.get(), resource);
        EXPECT_TRUE(std::equal(data, data + size, c.expected.begin(), c.expected.end()));
        EXPECT_TRUE(data >= note.data() && data + size <= note.data() + note.size())
            << "the data is read in place, in the loaded module";
    }
}

TEST(ModuleResources, NamesAndTypesAreFoundByNumberTextAndAnyCase)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    struct Spelling {
        LPCWSTR type;
        LPCWSTR name;
    };
    const struct {
        Spelling spellings[3];
    } resources[] = {
        {{{u"REGISTRY", MAKEINTRESOURCEW(IDR_TEST_MODULE)}, {u"registry", u"#106"}, {u"Registry", u"#0106"}}},
        {{{RT_DIALOG, MAKEINTRESOURCEW(IDD_TEST)}, {u"#5", u"#201"}, {MAKEINTRESOURCEW(5), u"#201"}}},
        {{{RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO)}, {u"#16", u"#1"}, {MAKEINTRESOURCEW(16), u"#1"}}},
        {{{RT_GROUP_ICON, MAKEINTRESOURCEW(IDI_TEST)}, {u"#14", u"#128"}, {RT_GROUP_ICON, u"#128"}}},
        {{{u"TEXT", u"GREETING"}, {u"text", u"greeting"}, {u"Text", u"GreeTing"}}},
    };
    for (const auto &resource : resources) {
        HRSRC first = FindResourceW(module.get(), resource.spellings[0].name, resource.spellings[0].type);
        ASSERT_NE(first, nullptr) << GetLastError();
        for (const Spelling &spelling : resource.spellings) {
            EXPECT_EQ(FindResourceW(module.get(), spelling.name, spelling.type), first);
        }
    }
}

TEST(ModuleResources, DialogTemplateIsTheCompiledTemplate)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    const std::vector<std::byte> dialog = ResourceBytes(module.get(), MAKEINTRESOURCEW(IDD_TEST), RT_DIALOG);
    ASSERT_GE(dialog.size(), 30u + sizeof(u"Vexlo Test Module"));
    auto word = [&](size_t at) {
        WORD value;
        std::memcpy(&value, dialog.data() + at, sizeof(value));
        return value;
    };
    // DLGTEMPLATEEX: version 1, signature 0xFFFF, ..., item count at 16, then no menu, the
    // default class and the caption.
    EXPECT_EQ(word(0), 1);
    EXPECT_EQ(word(2), 0xFFFF);
    EXPECT_EQ(word(16), 2) << "two controls";
    EXPECT_EQ(word(26), 0);
    EXPECT_EQ(word(28), 0);
    EXPECT_EQ(std::memcmp(dialog.data() + 30, u"Vexlo Test Module", sizeof(u"Vexlo Test Module")), 0);
}

TEST(ModuleResources, LanguageIsChosenAsTheSystemChooses)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    const WORD neutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
    const WORD german = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
    const WORD french = MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH);
    const struct {
        LPCWSTR name;
        WORD language;
        std::string expected; // empty: ERROR_RESOURCE_LANG_NOT_FOUND
        const char *why;
    } cases[] = {
        {u"Greeting", neutral, "Hello", "no language asked: the user's (US English)"},
        {u"Greeting", MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), "Hello", "the user's default language"},
        {u"Greeting", german, "Hallo", "the language asked for"},
        {u"Greeting", french, "", "a language it is not in, and no neutral one"},
        {u"Farewell", neutral, "Bye", "only a neutral one"},
        {u"Farewell", french, "Bye", "a neutral one serves any language"},
        {u"Servus", neutral, "Servus", "no language asked, none of the user's nor neutral: any"},
        {u"Servus", MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), "", "asked for English, there is none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        HRSRC resource = FindResourceExW(module.get(), u"TEXT", c.name, c.language);
        if (c.expected.empty()) {
            EXPECT_EQ(resource, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
            continue;
        }
        ASSERT_NE(resource, nullptr) << GetLastError();
        const auto *data = static_cast<const char *>(LockResource(LoadResource(module.get(), resource)));
        EXPECT_EQ(std::string(data, SizeofResource(module.get(), resource)), c.expected);
    }
}

TEST(ModuleResources, WhatIsMissingFailsWithTheSystemsErrors)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    HMODULE withoutResources = GetModuleHandleW(u"kernel32.dll");
    ASSERT_NE(withoutResources, nullptr);
    const struct {
        HMODULE module;
        LPCWSTR type;
        LPCWSTR name;
        DWORD error;
        const char *why;
    } cases[] = {
        {module.get(), u"NOSUCHTYPE", MAKEINTRESOURCEW(1), ERROR_RESOURCE_TYPE_NOT_FOUND, "a type it has not"},
        {module.get(), RT_BITMAP, MAKEINTRESOURCEW(1), ERROR_RESOURCE_TYPE_NOT_FOUND, "a standard type it has not"},
        {module.get(), u"REGISTRY", MAKEINTRESOURCEW(107), ERROR_RESOURCE_NAME_NOT_FOUND, "a number it has not"},
        {module.get(), u"REGISTRY", u"Script", ERROR_RESOURCE_NAME_NOT_FOUND, "a name it has not"},
        {module.get(), u"REGISTRY", u"#", ERROR_RESOURCE_NAME_NOT_FOUND, "a # without a number"},
        {module.get(), u"REGISTRY", u"#10x", ERROR_RESOURCE_NAME_NOT_FOUND, "a # with more than digits"},
        {module.get(), u"REGISTRY", u"#65642", ERROR_RESOURCE_NAME_NOT_FOUND, "a # beyond 16 bits"},
        {withoutResources, RT_VERSION, MAKEINTRESOURCEW(1), ERROR_RESOURCE_DATA_NOT_FOUND, "a module without any"},
        {module.get(), nullptr, MAKEINTRESOURCEW(1), ERROR_INVALID_PARAMETER, "no type"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FindResourceW(c.module, c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A handle that is none of the module's resources.
    HRSRC registry = FindResourceW(module.get(), MAKEINTRESOURCEW(IDR_TEST_MODULE), u"REGISTRY");
    ASSERT_NE(registry, nullptr);
    HRSRC bogus = reinterpret_cast<HRSRC>(reinterpret_cast<char *>(registry) + 4);
    EXPECT_EQ(LoadResource(module.get(), bogus), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SizeofResource(module.get(), bogus), 0u);
    EXPECT_EQ(LoadResource(withoutResources, registry), nullptr) << "another module's resource";
}

TEST(ModuleResources, AProgramFindsItsOwnThroughANullModule)
{
    const std::vector<std::byte> manifest =
        ResourceBytes(nullptr, MAKEINTRESOURCEW(CREATEPROCESS_MANIFEST_RESOURCE_ID), RT_MANIFEST);
    EXPECT_EQ(manifest, ReadFile(std::filesystem::path(VEXLO_TEST_PROGRAM_SOURCES) / "TestProgram.manifest"));
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_VERSION),
              FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), RT_VERSION));
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_TEST_MODULE), u"REGISTRY"), nullptr)
        << "the module's resources are its own";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

TEST(ModuleResources, CodeInTheModuleFindsThemThroughItsOwnHandle)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    auto instance =
        reinterpret_cast<HMODULE (*)()>(reinterpret_cast<void *>(GetProcAddress(module.get(), "TestModuleInstance")));
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance(), module.get());
    EXPECT_NE(FindResourceW(instance(), MAKEINTRESOURCEW(IDR_TEST_MODULE), u"REGISTRY"), nullptr);
}

} // namespace
