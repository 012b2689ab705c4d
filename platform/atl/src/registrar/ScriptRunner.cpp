#include "ScriptRunner.h"

#include <wil/resource.h>

#include <winreg.h>

#include <utility>

namespace atl::registrar {

namespace {

// DELETE for removing trees below a key (RegDeleteTreeW asks it of the parent).
constexpr REGSAM kAccess = KEY_READ | KEY_WRITE | DELETE;

bool Gone(LSTATUS status)
{
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_KEY_DELETED;
}

bool HasSubkeys(HKEY key)
{
    WCHAR name[256];
    DWORD length = 256;
    return RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS;
}

const char16_t *RootText(RootName name)
{
    switch (name) {
    case RootName::ClassesRoot: return u"HKCR";
    case RootName::CurrentUser: return u"HKCU";
    case RootName::LocalMachine: return u"HKLM";
    }
    return u"";
}

// The key a root stands for: HKCR is the user's classes with per-user registration (created
// when registering into it, and held by `opened`).
LSTATUS OpenRoot(RootName name, bool perUser, bool create, HKEY &root, wil::UniqueKey &opened)
{
    switch (name) {
    case RootName::CurrentUser: root = HKEY_CURRENT_USER; return ERROR_SUCCESS;
    case RootName::LocalMachine: root = HKEY_LOCAL_MACHINE; return ERROR_SUCCESS;
    case RootName::ClassesRoot: break;
    }
    if (!perUser) {
        root = HKEY_CLASSES_ROOT;
        return ERROR_SUCCESS;
    }
    LSTATUS status = create ? RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0, kAccess, nullptr,
                                              opened.put(), nullptr)
                            : RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, kAccess, opened.put());
    root = opened.get();
    return status;
}

// One run over the script, keeping its first failure and where it happened.
class Run {
public:
    explicit Run(bool perUser) : perUser_(perUser) {}

    RunResult Register(const Script &script)
    {
        for (const Root &root : script.roots) {
            HKEY key = nullptr;
            wil::UniqueKey opened;
            if (!Note(OpenRoot(root.name, perUser_, true, key, opened), RootText(root.name)) ||
                !RegisterContents(key, root.contents, RootText(root.name))) {
                break;
            }
        }
        return std::move(result_);
    }

    RunResult Unregister(const Script &script)
    {
        for (const Root &root : script.roots) {
            HKEY key = nullptr;
            wil::UniqueKey opened;
            LSTATUS status = OpenRoot(root.name, perUser_, false, key, opened);
            // No classes of the user's: nothing of theirs to remove.
            if (!Gone(status) && Note(status, RootText(root.name))) {
                UnregisterContents(key, root.contents, RootText(root.name));
            }
        }
        return std::move(result_);
    }

private:
    // Keeps the first failure; whether `status` is success.
    bool Note(LSTATUS status, const std::u16string &where)
    {
        if (status == ERROR_SUCCESS) {
            return true;
        }
        if (SUCCEEDED(result_.result)) {
            result_ = RunResult{HRESULT_FROM_WIN32(status), where};
        }
        return false;
    }

    bool SetValue(HKEY key, const std::u16string &name, const Value &value, const std::u16string &where)
    {
        const LPCWSTR valueName = name.empty() ? nullptr : name.c_str();
        if (value.type == REG_DWORD) {
            return Note(RegSetValueExW(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value.number),
                                       sizeof(DWORD)),
                        where);
        }
        return Note(RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.text.c_str()),
                                   static_cast<DWORD>((value.text.size() + 1) * sizeof(WCHAR))),
                    where);
    }

    bool RegisterContents(HKEY key, const Key &contents, const std::u16string &where)
    {
        if (contents.defaultValue && !SetValue(key, {}, *contents.defaultValue, where)) {
            return false;
        }
        for (const NamedValue &value : contents.values) {
            if (!SetValue(key, value.name, value.value, where)) {
                return false;
            }
        }
        for (const Key &subkey : contents.subkeys) {
            if (!RegisterKey(key, subkey, where + u"\\" + subkey.name)) {
                return false;
            }
        }
        return true;
    }

    bool RegisterKey(HKEY parent, const Key &key, const std::u16string &where)
    {
        if (key.rule == KeyRule::Delete || key.rule == KeyRule::ForceRemove) {
            LSTATUS status = RegDeleteTreeW(parent, key.name.c_str());
            if (!Gone(status) && !Note(status, where)) {
                return false;
            }
            if (key.rule == KeyRule::Delete) {
                return true;
            }
        }
        wil::UniqueKey created;
        return Note(RegCreateKeyExW(parent, key.name.c_str(), 0, nullptr, 0, kAccess, nullptr, created.put(), nullptr),
                    where) &&
               RegisterContents(created.get(), key, where);
    }

    void UnregisterContents(HKEY key, const Key &contents, const std::u16string &where)
    {
        for (const Key &subkey : contents.subkeys) {
            UnregisterKey(key, subkey, where + u"\\" + subkey.name);
        }
        for (const NamedValue &value : contents.values) {
            LSTATUS status = RegDeleteValueW(key, value.name.empty() ? nullptr : value.name.c_str());
            if (!Gone(status)) {
                Note(status, where);
            }
        }
    }

    void UnregisterKey(HKEY parent, const Key &key, const std::u16string &where)
    {
        if (key.rule == KeyRule::Delete) {
            return;
        }
        bool emptied;
        {
            wil::UniqueKey opened;
            LSTATUS status = RegOpenKeyExW(parent, key.name.c_str(), 0, kAccess, opened.put());
            if (Gone(status) || !Note(status, where)) {
                return;
            }
            UnregisterContents(opened.get(), key, where);
            emptied = !HasSubkeys(opened.get());
        }
        if (key.rule != KeyRule::NoRemove && emptied) {
            LSTATUS status = RegDeleteKeyW(parent, key.name.c_str());
            if (!Gone(status)) {
                Note(status, where);
            }
        }
    }

    bool perUser_;
    RunResult result_;
};

} // namespace

RunResult RegisterScript(const Script &script, bool perUser)
{
    return Run(perUser).Register(script);
}

RunResult UnregisterScript(const Script &script, bool perUser)
{
    return Run(perUser).Unregister(script);
}

} // namespace atl::registrar
