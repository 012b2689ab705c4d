// Damaged and cut resources: copies of the test module with bytes of its resource section
// overwritten or the file cut short, read from disk and loaded. Each fails with a clear error,
// leaves the file and the caller's buffer as they were, and never reads outside what it was
// given (the sanitizer build checks that).
#include "TestModuleFiles.h"

#include <HostProcess.h>
#include "../modules/resource.h"

#include <win32/ResourceSection.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

namespace {

using testmodule::ReadFile;
using testmodule::WriteFile;
using Bytes = std::vector<std::byte>;

void Put32(Bytes &bytes, size_t at, uint32_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

void Put16(Bytes &bytes, size_t at, WORD value)
{
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

// The module file and where in it the resource section lies.
struct ModuleFile {
    Bytes bytes;
    size_t section = 0; // offset of the .res bytes in the file
    Bytes res;

    ModuleFile() : bytes(ReadFile(testmodule::kModule)), res(ReadFile(testmodule::kResFile))
    {
        auto found = std::search(bytes.begin(), bytes.end(), res.begin(), res.end());
        EXPECT_NE(found, bytes.end()) << "the .res file is in the module as it is";
        section = static_cast<size_t>(found - bytes.begin());
    }

    // Where the entry for type and name begins in the file, and its data.
    size_t Entry(const win32::ResourceKey &type, const win32::ResourceKey &name, size_t *data = nullptr) const
    {
        std::optional<win32::ResourceSection> parsed = win32::ResourceSection::Parse(res);
        EXPECT_TRUE(parsed);
        for (const win32::ResourceEntry &entry : parsed->Entries()) {
            if (entry.type == type && entry.name == name) {
                if (data != nullptr) {
                    *data = section + static_cast<size_t>(entry.data.data() - res.data());
                }
                return section + static_cast<size_t>(entry.header - res.data());
            }
        }
        ADD_FAILURE() << "no such entry";
        return 0;
    }
};

class DamagedResources : public testing::Test {
protected:
    // A copy of the module under its own name in a folder of the test's, damaged by `damage`.
    std::u16string Copy(const std::function<void(Bytes &)> &damage)
    {
        Bytes copy = file_.bytes;
        damage(copy);
        WriteFile(CopyPath(), copy);
        written_ = copy;
        return testmodule::Wide(CopyPath());
    }

    void ExpectUnchanged() { EXPECT_EQ(ReadFile(CopyPath()), written_) << "reading changed the file"; }

    std::filesystem::path CopyPath() const { return std::filesystem::path(folder_.Path()) / "Vexlo Test Module.dll"; }

    ModuleFile file_;
    devhost::test::TemporaryRoot folder_;
    Bytes written_;
};

const win32::ResourceKey kVersionType = WORD{16};
const win32::ResourceKey kVersionName = WORD{VS_VERSION_INFO};
const win32::ResourceKey kRegistryType = std::u16string(u"REGISTRY");
const win32::ResourceKey kRegistryName = WORD{IDR_TEST_MODULE};

TEST_F(DamagedResources, VersionQueriesFailWithTheErrorForWhatIsWrong)
{
    const size_t registry = file_.Entry(kRegistryType, kRegistryName);
    size_t versionData = 0;
    const size_t version = file_.Entry(kVersionType, kVersionName, &versionData);
    const struct {
        std::function<void(Bytes &)> damage;
        DWORD error;
        const char *why;
    } cases[] = {
        {[&](Bytes &b) { Put32(b, registry, 0x7FFFFF00); }, ERROR_INVALID_DATA, "an entry's size beyond the section"},
        {[&](Bytes &b) { Put32(b, registry + 4, 6); }, ERROR_INVALID_DATA, "an entry's header cut short"},
        {[&](Bytes &b) { Put16(b, registry + 8 + 16, u'X'); }, ERROR_INVALID_DATA,
         "a type name (\"REGISTRY\") without its terminator"},
        {[&](Bytes &b) { Put16(b, version + 10, 17); }, ERROR_RESOURCE_TYPE_NOT_FOUND, "resources, but no version"},
        {[&](Bytes &b) { Put16(b, version + 14, 2); }, ERROR_RESOURCE_NAME_NOT_FOUND, "a version of another id"},
        {[&](Bytes &b) { Put16(b, versionData, 0xFFFF); }, ERROR_INVALID_DATA, "the root longer than its resource"},
        {[&](Bytes &b) { Put16(b, versionData + 6, u'X'); }, ERROR_INVALID_DATA, "a root key not VS_VERSION_INFO"},
        {[&](Bytes &b) { b.resize(file_.section + file_.res.size() / 2); }, ERROR_BAD_EXE_FORMAT,
         "the file cut in the middle of its resources"},
        {[&](Bytes &b) { b.resize(10); }, ERROR_BAD_EXE_FORMAT, "the file cut within its header"},
        {[&](Bytes &b) { b.clear(); }, ERROR_BAD_EXE_FORMAT, "an empty file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const std::u16string path = Copy(c.damage);
        EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u);
        EXPECT_EQ(GetLastError(), c.error);
        Bytes untouched(256, std::byte{0xCC});
        EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(untouched.size()), untouched.data()));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(untouched, Bytes(256, std::byte{0xCC}));
        ExpectUnchanged();
    }
}

TEST_F(DamagedResources, ADamagedBlockFailsItsQueriesAndNoOthers)
{
    size_t versionData = 0;
    file_.Entry(kVersionType, kVersionName, &versionData);
    // The first child of the root (StringFileInfo) begins after the root's header, key and
    // fixed information: 6 + 32 bytes, aligned to 40, + 52. Claim more than the root holds.
    const std::u16string path = Copy([&](Bytes &b) { Put16(b, versionData + 92, 0xF000); });
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_NE(size, 0u) << GetLastError();
    Bytes info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    void *value = nullptr;
    UINT length = 0;
    EXPECT_TRUE(VerQueryValueW(info.data(), u"\\", &value, &length)) << "the fixed information is intact";
    EXPECT_FALSE(VerQueryValueW(info.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(DamagedResources, ALoadedModuleWithADamagedSectionFindsNothing)
{
    const size_t registry = file_.Entry(kRegistryType, kRegistryName);
    const std::u16string path = Copy([&](Bytes &b) { Put32(b, registry, 0x7FFFFF00); });
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(IDR_TEST_MODULE), u"REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(LoadIconW(module, MAKEINTRESOURCEW(IDI_TEST)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(DamagedResources, RandomDamageToTheSectionNeverReadsOutside)
{
    std::mt19937 random(1812);
    const DWORD allowed[] = {ERROR_SUCCESS, ERROR_INVALID_DATA, ERROR_RESOURCE_TYPE_NOT_FOUND,
                             ERROR_RESOURCE_NAME_NOT_FOUND};
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::u16string path = Copy([&](Bytes &b) {
            for (int i = 0; i < 1 + round % 8; ++i) {
                b[file_.section + random() % file_.res.size()] = static_cast<std::byte>(random());
            }
        });
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
        const DWORD error = size == 0 ? GetLastError() : ERROR_SUCCESS;
        EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), error), std::end(allowed)) << error;
        if (size != 0) {
            Bytes info(size);
            ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
            void *value = nullptr;
            UINT length = 0;
            for (const char16_t *query :
                 {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904b0\\FileVersion"}) {
                if (VerQueryValueW(info.data(), query, &value, &length) && length != 0) {
                    EXPECT_GE(static_cast<std::byte *>(value), info.data());
                    EXPECT_LE(static_cast<std::byte *>(value), info.data() + info.size());
                }
            }
        }
    }
}

} // namespace
