// Modules: loading by path and by name, exports by name and ordinal, reference counts and
// unloading, and what the process can say about its modules.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

const fs::path kModulePath = VEXLO_LOADER_TEST_MODULE;

std::u16string Wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

template <typename Function>
Function *Export(HMODULE module, LPCSTR name)
{
    return reinterpret_cast<Function *>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

LPCSTR Ordinal(WORD ordinal)
{
    return reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal));
}

class ModulesTest : public testing::Test {
protected:
    void TearDown() override
    {
        // Nothing a test loaded stays loaded for the next.
        while (HMODULE module = GetModuleHandleW(u"loader test module.dll")) {
            ASSERT_TRUE(FreeLibrary(module));
        }
    }
};

TEST_F(ModulesTest, LoadsByPathAndFindsItsExportsByNameAndOrdinal)
{
    HMODULE module = LoadLibraryW(Wide(kModulePath.string()).c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(GetModuleHandleW(u"LOADER Test Module.DLL"), module) << "file names compare without case";
    EXPECT_EQ(GetModuleHandleW(u"Loader Test Module"), module) << ".dll is the default extension";

    auto *answer = Export<int()>(module, "LoaderTestAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(Export<int()>(module, Ordinal(1)), answer);
    EXPECT_NE(Export<int()>(module, "LoaderTestByNameOnly"), nullptr);

    struct Missing {
        LPCSTR name;
        const char *why;
    };
    for (Missing missing : {Missing{"LoaderTestNotExported", "visible to the linker but not in the export list"},
                            Missing{"CloseHandle", "an export of a library the module needs, not its own"},
                            Missing{Ordinal(4), "an ordinal the list does not give"}}) {
        EXPECT_EQ(GetProcAddress(module, missing.name), nullptr) << missing.why;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << missing.why;
    }
}

TEST_F(ModulesTest, ReferenceCountedAndUnloadedAtZero)
{
    std::u16string path = Wide(kModulePath.string());
    HMODULE first = LoadLibraryW(path.c_str());
    HMODULE second = LoadLibraryW(u"loader test module"); // by name: the program's folder
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(Export<int()>(first, "LoaderTestLoads")(), 1);

    ASSERT_TRUE(FreeLibrary(first));
    EXPECT_EQ(GetModuleHandleW(u"Loader Test Module.dll"), first) << "one reference is left";
    ASSERT_TRUE(FreeLibrary(first));
    EXPECT_EQ(GetModuleHandleW(u"Loader Test Module.dll"), nullptr) << "the last reference unloads it";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    HMODULE again = LoadLibraryW(path.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Export<int()>(again, "LoaderTestLoads")(), 1) << "loaded anew, not the old copy";
}

TEST_F(ModulesTest, HandleFromAnAddressKeepsOrTakesAReference)
{
    HMODULE module = LoadLibraryW(Wide(kModulePath.string()).c_str());
    ASSERT_NE(module, nullptr);
    auto *answer = Export<int()>(module, "LoaderTestAnswer");
    HMODULE found = nullptr;
    ASSERT_TRUE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(answer), &found));
    EXPECT_EQ(found, module);
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(answer), &found));
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(u"Loader Test Module.dll"), module) << "the address look-up took a reference";

    HMODULE self = nullptr;
    ASSERT_TRUE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&kModulePath), &self));
    EXPECT_EQ(self, GetModuleHandleW(nullptr)) << "an address in the program is the program's";
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    u"kernel32.dll", &self));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ModulesTest, TheSystemLibrariesAreModulesToo)
{
    HMODULE kernel32 = GetModuleHandleW(u"KERNEL32.DLL");
    ASSERT_NE(kernel32, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(kernel32, "CloseHandle")),
              reinterpret_cast<void *>(&CloseHandle));
    EXPECT_TRUE(FreeLibrary(kernel32)) << "a library the program was linked with stays loaded";
    EXPECT_EQ(GetModuleHandleW(u"kernel32.dll"), kernel32);
}

// The full path, or as much of it as fits with a terminator.
TEST_F(ModulesTest, FileNamesAreFullPathsTruncatedAsTheSystemTruncates)
{
    HMODULE module = LoadLibraryW(Wide(kModulePath.string()).c_str());
    ASSERT_NE(module, nullptr);
    const std::u16string expected = Wide(fs::absolute(kModulePath).string());
    const auto length = static_cast<DWORD>(expected.size());

    struct Case {
        DWORD size;
        DWORD result;
        DWORD error;
        std::u16string text;
    };
    const Case cases[] = {
        {260, length, ERROR_SUCCESS, expected},
        {length + 1, length, ERROR_SUCCESS, expected},
        {length, length, ERROR_INSUFFICIENT_BUFFER, expected.substr(0, length - 1)},
        {10, 10, ERROR_INSUFFICIENT_BUFFER, expected.substr(0, 9)},
        {1, 1, ERROR_INSUFFICIENT_BUFFER, u""},
    };
    for (const Case &c : cases) {
        std::u16string buffer(300, u'#');
        SetLastError(ERROR_GEN_FAILURE);
        EXPECT_EQ(GetModuleFileNameW(module, buffer.data(), c.size), c.result) << "size " << c.size;
        EXPECT_EQ(GetLastError(), c.error) << "size " << c.size;
        EXPECT_EQ(std::u16string(buffer.c_str()), c.text) << "size " << c.size;
    }
    std::u16string program(260, u'\0');
    DWORD written = GetModuleFileNameW(nullptr, program.data(), 260);
    program.resize(written);
    EXPECT_EQ(program, Wide(fs::read_symlink("/proc/self/exe").string()));
}

// A thread running in a module keeps it loaded after the loader's own reference has gone, and
// lets it go as it ends, whether CreateThread made it or not.
TEST_F(ModulesTest, AThreadEndingWithItsModuleFreesItOnceItHasLeftIt)
{
    for (bool createThread : {true, false}) {
        HMODULE module = LoadLibraryW(Wide(kModulePath.string()).c_str());
        ASSERT_NE(module, nullptr);
        HANDLE mayEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE thread = nullptr;
        std::thread other;
        if (createThread) {
            thread = Export<HANDLE(HANDLE)>(module, "LoaderTestStartLingeringThread")(mayEnd);
            ASSERT_NE(thread, nullptr);
        } else {
            other = std::thread(Export<void(HANDLE, HANDLE)>(module, "LoaderTestLingerOnThisThread"), taken, mayEnd);
            ASSERT_EQ(WaitForSingleObject(taken, 5000), WAIT_OBJECT_0);
        }
        ASSERT_TRUE(FreeLibrary(module));
        EXPECT_EQ(GetModuleHandleW(u"Loader Test Module.dll"), module) << "the thread's reference keeps it";
        ASSERT_TRUE(SetEvent(mayEnd));
        if (createThread) {
            ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
            DWORD code = 0;
            ASSERT_TRUE(GetExitCodeThread(thread, &code));
            EXPECT_EQ(code, 7u);
            CloseHandle(thread);
        } else {
            other.join();
        }
        EXPECT_EQ(GetModuleHandleW(u"Loader Test Module.dll"), nullptr)
            << (createThread ? "CreateThread" : "another thread") << ": the module outlived its thread";
        CloseHandle(mayEnd);
        CloseHandle(taken);
    }
}

TEST_F(ModulesTest, WhatCannotBeLoadedSaysWhy)
{
    const fs::path notAModule = fs::temp_directory_path() / "vexlo-not-a-module.dll";
    std::ofstream(notAModule) << "MZ, but only in name";
    struct Case {
        std::u16string name;
        DWORD error;
    };
    const Case cases[] = {
        {u"/nonexistent/folder/Missing.dll", ERROR_MOD_NOT_FOUND},
        {u"Nowhere To Be Found", ERROR_MOD_NOT_FOUND},
        {Wide(notAModule.string()), ERROR_BAD_EXE_FORMAT},
        {u"", ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(LoadLibraryW(c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << std::string(c.name.begin(), c.name.end());
    }
    EXPECT_EQ(LoadLibraryExW(Wide(kModulePath.string()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    int somewhere = 0;
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&somewhere)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&somewhere), nullptr, 0), 0u);
    fs::remove(notAModule);
}

} // namespace
