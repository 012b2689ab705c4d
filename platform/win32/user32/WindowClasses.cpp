// Window classes of the process. A class belongs to the module that registered it (found again
// with that module's instance handle) unless CS_GLOBALCLASS makes it every module's; names are
// compared without regard to ASCII letter case, and each class has an atom of its own.
#include "Window.h"

#include <win32/LastError.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

namespace user32 {

namespace {

constexpr size_t kMaxClassName = 255;
constexpr ATOM kFirstAtom = 0xC000;

std::vector<std::shared_ptr<WindowClass>> &Classes()
{
    static auto *const classes = new std::vector<std::shared_ptr<WindowClass>>;
    return *classes;
}

bool IsAtom(LPCWSTR name)
{
    return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0;
}

char16_t Folded(char16_t unit)
{
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

bool Names(const WindowClass &windowClass, LPCWSTR nameOrAtom)
{
    if (IsAtom(nameOrAtom)) {
        return windowClass.atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(nameOrAtom));
    }
    std::u16string_view name(nameOrAtom);
    return std::equal(name.begin(), name.end(), windowClass.name.begin(), windowClass.name.end(),
                      [](char16_t a, char16_t b) { return Folded(a) == Folded(b); });
}

bool IsGlobal(const WindowClass &windowClass)
{
    return (windowClass.style & CS_GLOBALCLASS) != 0;
}

std::shared_ptr<WindowClass> FindWhere(LPCWSTR nameOrAtom, bool global, HINSTANCE instance)
{
    for (const std::shared_ptr<WindowClass> &windowClass : Classes()) {
        if (IsGlobal(*windowClass) == global && (global || windowClass->instance == instance) &&
            Names(*windowClass, nameOrAtom)) {
            return windowClass;
        }
    }
    return nullptr;
}

ATOM FreeAtom()
{
    for (unsigned atom = kFirstAtom; atom <= 0xFFFF; ++atom) {
        if (std::none_of(Classes().begin(), Classes().end(),
                         [&](const std::shared_ptr<WindowClass> &windowClass) { return windowClass->atom == atom; })) {
            return static_cast<ATOM>(atom);
        }
    }
    return 0;
}

ATOM Register(const WNDCLASSEXW &description)
{
    LPCWSTR name = description.lpszClassName;
    if (description.lpfnWndProc == nullptr || name == nullptr || IsAtom(name) || *name == u'\0' ||
        std::char_traits<char16_t>::length(name) > kMaxClassName || description.cbClsExtra < 0 ||
        description.cbWndExtra < 0) {
        return win32::Fail(ERROR_INVALID_PARAMETER, ATOM{0});
    }
    auto windowClass = std::make_shared<WindowClass>();
    try {
        windowClass->extra.resize(static_cast<size_t>(description.cbClsExtra));
    } catch (const std::bad_alloc &) {
        return win32::Fail(ERROR_NOT_ENOUGH_MEMORY, ATOM{0});
    }
    windowClass->name = name;
    windowClass->style = description.style;
    windowClass->procedure = description.lpfnWndProc;
    windowClass->windowExtraBytes = description.cbWndExtra;
    windowClass->instance = description.hInstance;
    windowClass->icon = description.hIcon;
    windowClass->smallIcon = description.hIconSm;
    windowClass->cursor = description.hCursor;
    windowClass->background = description.hbrBackground;
    if (description.lpszMenuName != nullptr && !IsAtom(description.lpszMenuName)) {
        windowClass->menuName = description.lpszMenuName;
        windowClass->menuResource = nullptr;
    } else {
        windowClass->menuResource = description.lpszMenuName;
    }

    UserGuard hold(UserLock());
    // A module's class hides a global one of the same name from it, so neither may join the other.
    bool taken = IsGlobal(*windowClass)
                     ? FindWhere(name, true, nullptr) != nullptr
                     : FindWhere(name, false, description.hInstance) || FindWhere(name, true, nullptr);
    if (taken) {
        return win32::Fail(ERROR_CLASS_ALREADY_EXISTS, ATOM{0});
    }
    windowClass->atom = FreeAtom();
    if (windowClass->atom == 0) {
        return win32::Fail(ERROR_NOT_ENOUGH_MEMORY, ATOM{0});
    }
    Classes().push_back(windowClass);
    return windowClass->atom;
}

void Describe(const WindowClass &windowClass, WNDCLASSEXW &description)
{
    description.cbSize = sizeof(WNDCLASSEXW);
    description.style = windowClass.style;
    description.lpfnWndProc = windowClass.procedure;
    description.cbClsExtra = static_cast<int>(windowClass.extra.size());
    description.cbWndExtra = windowClass.windowExtraBytes;
    description.hInstance = windowClass.instance;
    description.hIcon = windowClass.icon;
    description.hCursor = windowClass.cursor;
    description.hbrBackground = windowClass.background;
    description.lpszMenuName = windowClass.menuName ? windowClass.menuName->c_str() : windowClass.menuResource;
    description.lpszClassName = windowClass.name.c_str();
    description.hIconSm = windowClass.smallIcon;
}

// A class's value at `index`: one of the GCL_ fields, or the class's extra bytes at that offset.
// `write` replaces it; the value before is returned. Nothing, with ERROR_INVALID_INDEX, for an
// index the class has not or a field that cannot be changed.
std::optional<ULONG_PTR> ClassValue(WindowClass &windowClass, int index, const LONG_PTR *write)
{
    auto field = [&](auto &member) -> std::optional<ULONG_PTR> {
        auto old = reinterpret_cast<ULONG_PTR>(member);
        if (write != nullptr) {
            member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(*write);
        }
        return old;
    };
    switch (index) {
    case GCLP_HICON: return field(windowClass.icon);
    case GCLP_HICONSM: return field(windowClass.smallIcon);
    case GCLP_HCURSOR: return field(windowClass.cursor);
    case GCLP_HBRBACKGROUND: return field(windowClass.background);
    case GCLP_HMODULE: return field(windowClass.instance);
    case GCLP_WNDPROC:
        if (write != nullptr && *write == 0) {
            return win32::Fail(ERROR_INVALID_PARAMETER, std::optional<ULONG_PTR>());
        }
        return field(windowClass.procedure);
    case GCL_STYLE: {
        ULONG_PTR old = windowClass.style;
        if (write != nullptr) {
            windowClass.style = static_cast<UINT>(*write);
        }
        return old;
    }
    case GCL_CBWNDEXTRA: {
        ULONG_PTR old = static_cast<ULONG_PTR>(windowClass.windowExtraBytes);
        if (write != nullptr) {
            if (*write < 0 || *write > INT32_MAX) {
                return win32::Fail(ERROR_INVALID_PARAMETER, std::optional<ULONG_PTR>());
            }
            windowClass.windowExtraBytes = static_cast<int>(*write);
        }
        return old;
    }
    case GCL_CBCLSEXTRA:
    case GCW_ATOM:
    case GCLP_MENUNAME:
        if (write != nullptr) {
            break;
        }
        if (index == GCL_CBCLSEXTRA) {
            return windowClass.extra.size();
        }
        return index == GCW_ATOM ? ULONG_PTR{windowClass.atom}
                                 : reinterpret_cast<ULONG_PTR>(windowClass.menuName ? windowClass.menuName->c_str()
                                                                                    : windowClass.menuResource);
    default:
        if (index >= 0 && static_cast<size_t>(index) + sizeof(ULONG_PTR) <= windowClass.extra.size()) {
            ULONG_PTR old;
            std::memcpy(&old, windowClass.extra.data() + index, sizeof(old));
            if (write != nullptr) {
                std::memcpy(windowClass.extra.data() + index, write, sizeof(*write));
            }
            return old;
        }
        break;
    }
    return win32::Fail(ERROR_INVALID_INDEX, std::optional<ULONG_PTR>());
}

ULONG_PTR ClassLong(HWND hWnd, int nIndex, const LONG_PTR *write)
{
    UserGuard hold(UserLock());
    std::shared_ptr<Window> window = WindowOf(hWnd);
    if (!window) {
        return 0;
    }
    return ClassValue(*window->windowClass, nIndex, write).value_or(0);
}

} // namespace

std::shared_ptr<WindowClass> FindClass(LPCWSTR nameOrAtom, HINSTANCE instance)
{
    std::shared_ptr<WindowClass> local = FindWhere(nameOrAtom, false, instance);
    return local ? local : FindWhere(nameOrAtom, true, nullptr);
}

} // namespace user32

using user32::UserGuard;
using user32::UserLock;
using win32::Fail;

extern "C" ATOM WINAPI RegisterClassExW(const WNDCLASSEXW *lpWndClass)
{
    if (lpWndClass == nullptr || lpWndClass->cbSize != sizeof(WNDCLASSEXW)) {
        return Fail(ERROR_INVALID_PARAMETER, ATOM{0});
    }
    return user32::Register(*lpWndClass);
}

extern "C" ATOM WINAPI RegisterClassW(const WNDCLASSW *lpWndClass)
{
    if (lpWndClass == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, ATOM{0});
    }
    const WNDCLASSW &c = *lpWndClass;
    return user32::Register(WNDCLASSEXW{sizeof(WNDCLASSEXW), c.style, c.lpfnWndProc, c.cbClsExtra, c.cbWndExtra,
                                        c.hInstance, c.hIcon, c.hCursor, c.hbrBackground, c.lpszMenuName,
                                        c.lpszClassName, nullptr});
}

extern "C" BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance)
{
    if (lpClassName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    UserGuard hold(UserLock());
    auto &classes = user32::Classes();
    auto found =
        std::find_if(classes.begin(), classes.end(), [&](const std::shared_ptr<user32::WindowClass> &windowClass) {
            return windowClass->instance == hInstance && user32::Names(*windowClass, lpClassName);
        });
    if (found == classes.end()) {
        return Fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    }
    if ((*found)->windows > 0) {
        return Fail(ERROR_CLASS_HAS_WINDOWS, FALSE);
    }
    classes.erase(found);
    return TRUE;
}

extern "C" BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx)
{
    if (lpszClass == nullptr || lpwcx == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    UserGuard hold(UserLock());
    std::shared_ptr<user32::WindowClass> windowClass = user32::FindClass(lpszClass, hInstance);
    if (!windowClass) {
        return Fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    }
    user32::Describe(*windowClass, *lpwcx);
    // The atom, which is never 0, stands for success.
    return windowClass->atom;
}

extern "C" BOOL WINAPI GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass)
{
    if (lpWndClass == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    WNDCLASSEXW description{};
    BOOL atom = GetClassInfoExW(hInstance, lpClassName, &description);
    if (atom) {
        *lpWndClass = WNDCLASSW{description.style,        description.lpfnWndProc,   description.cbClsExtra,
                                description.cbWndExtra,   description.hInstance,     description.hIcon,
                                description.hCursor,      description.hbrBackground, description.lpszMenuName,
                                description.lpszClassName};
    }
    return atom;
}

extern "C" int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount)
{
    if (lpClassName == nullptr || nMaxCount <= 0) {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    UserGuard hold(UserLock());
    std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
    if (!window) {
        return 0;
    }
    const std::u16string &name = window->windowClass->name;
    size_t copied = std::min(name.size(), static_cast<size_t>(nMaxCount) - 1);
    std::char_traits<char16_t>::copy(lpClassName, name.data(), copied);
    lpClassName[copied] = u'\0';
    return static_cast<int>(copied);
}

extern "C" ULONG_PTR WINAPI GetClassLongPtrW(HWND hWnd, int nIndex)
{
    return user32::ClassLong(hWnd, nIndex, nullptr);
}

extern "C" ULONG_PTR WINAPI SetClassLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    return user32::ClassLong(hWnd, nIndex, &dwNewLong);
}
