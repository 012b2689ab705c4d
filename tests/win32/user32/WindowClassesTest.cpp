// Window classes: registration per process and module, atoms, what a class tells about
// itself, and the refusals.
#include "TestWindow.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

LRESULT CALLBACK Plain(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

// Instance handles stand for modules; any distinct values do for classes.
HINSTANCE const kModuleA = reinterpret_cast<HINSTANCE>(0x10000);
HINSTANCE const kModuleB = reinterpret_cast<HINSTANCE>(0x20000);

WNDCLASSEXW Description(LPCWSTR name, HINSTANCE instance = kModuleA, UINT style = 0)
{
    WNDCLASSEXW description{};
    description.cbSize = sizeof(description);
    description.style = style;
    description.lpfnWndProc = Plain;
    description.hInstance = instance;
    description.lpszClassName = name;
    return description;
}

// Unregisters the class when the test ends, so that tests do not see each other's.
struct Registered {
    Registered(LPCWSTR className, HINSTANCE module, ATOM registered)
        : name(className), instance(module), atom(registered)
    {
    }
    ~Registered()
    {
        if (atom != 0) {
            UnregisterClassW(name.c_str(), instance);
        }
    }
    std::u16string name;
    HINSTANCE instance;
    ATOM atom;
};

TEST(WindowClasses, ANameIsTakenOncePerModuleWithoutRegardToCase)
{
    WNDCLASSEXW description = Description(u"ClassOnce");
    Registered first(u"ClassOnce", kModuleA, RegisterClassExW(&description));
    ASSERT_NE(first.atom, 0) << GetLastError();
    EXPECT_GE(first.atom, 0xC000) << "class atoms come from the class range";

    WNDCLASSEXW again = Description(u"CLASSONCE");
    EXPECT_EQ(RegisterClassExW(&again), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    // Another module has a name space of its own.
    WNDCLASSEXW other = Description(u"ClassOnce", kModuleB);
    Registered second(u"ClassOnce", kModuleB, RegisterClassExW(&other));
    EXPECT_NE(second.atom, 0) << GetLastError();
    EXPECT_NE(second.atom, first.atom);
}

TEST(WindowClasses, AGlobalClassServesEveryModuleAndHidesNoLocalOne)
{
    WNDCLASSEXW global = Description(u"SharedClass", kModuleA, CS_GLOBALCLASS);
    Registered shared(u"SharedClass", kModuleA, RegisterClassExW(&global));
    ASSERT_NE(shared.atom, 0) << GetLastError();

    // Found from any module, by name or atom.
    WNDCLASSEXW found{};
    EXPECT_EQ(GetClassInfoExW(kModuleB, u"sharedclass", &found), shared.atom);
    EXPECT_EQ(found.style, static_cast<UINT>(CS_GLOBALCLASS));
    EXPECT_EQ(GetClassInfoExW(nullptr, MAKEINTATOM(shared.atom), &found), shared.atom);
    // A module's own class of that name would be ambiguous: refused.
    WNDCLASSEXW local = Description(u"SharedClass", kModuleB);
    EXPECT_EQ(RegisterClassExW(&local), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    HWND window = CreateWindowExW(0, u"SharedClass", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, kModuleB, nullptr);
    ASSERT_NE(window, nullptr) << GetLastError();
    DestroyWindow(window);
}

TEST(WindowClasses, AClassDescribesItselfAndKeepsTheValuesWindowsChange)
{
    WNDCLASSEXW description = Description(u"DescribedClass");
    description.cbClsExtra = 16;
    description.cbWndExtra = 24;
    description.hIcon = reinterpret_cast<HICON>(0x1234);
    description.lpszMenuName = u"MainMenu";
    Registered described(u"DescribedClass", kModuleA, RegisterClassExW(&description));
    ASSERT_NE(described.atom, 0) << GetLastError();

    WNDCLASSW plain{};
    ASSERT_TRUE(GetClassInfoW(kModuleA, u"describedclass", &plain)) << GetLastError();
    EXPECT_EQ(plain.lpfnWndProc, &Plain);
    EXPECT_EQ(plain.cbClsExtra, 16);
    EXPECT_EQ(plain.cbWndExtra, 24);
    EXPECT_EQ(std::u16string(plain.lpszClassName), u"DescribedClass");
    EXPECT_EQ(std::u16string(plain.lpszMenuName), u"MainMenu");

    HWND window =
        CreateWindowExW(0, MAKEINTATOM(described.atom), u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, kModuleA, nullptr);
    ASSERT_NE(window, nullptr) << GetLastError();
    WCHAR name[8];
    EXPECT_EQ(GetClassNameW(window, name, 8), 7) << "truncated to the buffer";
    EXPECT_EQ(std::u16string(name), u"Describ");
    EXPECT_EQ(GetClassLongPtrW(window, GCW_ATOM), described.atom);
    EXPECT_EQ(GetClassLongPtrW(window, GCL_CBWNDEXTRA), 24u);
    EXPECT_EQ(GetWindowLongPtrW(window, 16), 0) << "a window's extra bytes start as zeros";

    // The class icon is the class's: what one window sets, every window of the class has.
    EXPECT_EQ(SetClassLongPtrW(window, GCLP_HICON, 0x5678), 0x1234u);
    EXPECT_EQ(GetClassLongPtrW(window, GCLP_HICON), 0x5678u);
    EXPECT_EQ(SetClassLongPtrW(window, 8, 42), 0u);
    EXPECT_EQ(GetClassLongPtrW(window, 8), 42u);
    SetLastError(0);
    EXPECT_EQ(GetClassLongPtrW(window, 9), 0u) << "8 bytes from offset 9 run past the 16";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));

    // A class with windows stays registered.
    EXPECT_FALSE(UnregisterClassW(u"DescribedClass", kModuleA));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    DestroyWindow(window);
    EXPECT_TRUE(UnregisterClassW(u"DescribedClass", kModuleA)) << GetLastError();
    described.atom = 0;
    EXPECT_FALSE(GetClassInfoW(kModuleA, u"DescribedClass", &plain));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
}

TEST(WindowClasses, AWindowOfAnUnregisteredClassIsRefused)
{
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    WNDCLASSEXW description = Description(u"ModuleAOnly");
    Registered module(u"ModuleAOnly", kModuleA, RegisterClassExW(&description));
    EXPECT_EQ(CreateWindowExW(0, u"ModuleAOnly", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, kModuleB, nullptr), nullptr)
        << "a module's class is not another module's";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    EXPECT_FALSE(UnregisterClassW(u"NoSuchClass", kModuleA));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
}

struct BadClass {
    const char *what;
    void (*spoil)(WNDCLASSEXW &);
};

class WindowClassRefusals : public ::testing::TestWithParam<BadClass> {};

TEST_P(WindowClassRefusals, AreRefusedWithInvalidParameterAndRegisterNothing)
{
    WNDCLASSEXW description = Description(u"SpoiltClass");
    GetParam().spoil(description);
    EXPECT_EQ(RegisterClassExW(&description), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    WNDCLASSEXW found{};
    EXPECT_FALSE(GetClassInfoExW(kModuleA, u"SpoiltClass", &found));
}

const std::u16string kLongName(256, u'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowClassRefusals,
    ::testing::Values(BadClass{"size", [](WNDCLASSEXW &c) { c.cbSize = sizeof(WNDCLASSW); }},
                      BadClass{"procedure", [](WNDCLASSEXW &c) { c.lpfnWndProc = nullptr; }},
                      BadClass{"no name", [](WNDCLASSEXW &c) { c.lpszClassName = nullptr; }},
                      BadClass{"empty name", [](WNDCLASSEXW &c) { c.lpszClassName = u""; }},
                      BadClass{"atom as name", [](WNDCLASSEXW &c) { c.lpszClassName = MAKEINTATOM(0xC001); }},
                      BadClass{"name of 256", [](WNDCLASSEXW &c) { c.lpszClassName = kLongName.c_str(); }},
                      BadClass{"class extra", [](WNDCLASSEXW &c) { c.cbClsExtra = -1; }},
                      BadClass{"window extra", [](WNDCLASSEXW &c) { c.cbWndExtra = -4; }}),
    [](const ::testing::TestParamInfo<BadClass> &param) {
        std::string name = param.param.what;
        for (char &c : name) {
            c = c == ' ' ? '_' : c;
        }
        return name;
    });

} // namespace
