#include "DriverList.h"

#include <Utf8.h>
#include <wil/resource.h>

#include <objbase.h>
#include <stdexcept>
#include <windows.h>

namespace asiohost {

namespace {

std::string Narrow(const std::u16string &text)
{
    try {
        return devicelib::Utf16ToUtf8(text);
    } catch (const std::range_error &) {
        return std::string(text.begin(), text.end());
    }
}

std::u16string StringValue(HKEY key, const char16_t *name)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) {
        return {};
    }
    std::u16string text(size / sizeof(char16_t) + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size) != ERROR_SUCCESS) {
        return {};
    }
    text.resize(size / sizeof(char16_t));
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    return text;
}

} // namespace

bool ListInstalledDrivers(std::vector<InstalledDriver> &drivers, std::string &error)
{
    wil::UniqueKey asio;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ASIO", 0, KEY_READ, asio.put());
    if (status == ERROR_FILE_NOT_FOUND) {
        error = "no ASIO driver is installed (HKEY_LOCAL_MACHINE\\Software\\ASIO does not exist); register one with "
                "vexlo-regsvr";
        return false;
    }
    if (status != ERROR_SUCCESS) {
        error = "the ASIO driver list cannot be read (error " + std::to_string(status) +
                (status == ERROR_SERVICE_NOT_ACTIVE ? ": no device host serves this machine root; vexlo-devhost start)"
                                                    : ")");
        return false;
    }
    for (DWORD index = 0;; ++index) {
        char16_t name[256];
        DWORD length = 256;
        status = RegEnumKeyExW(asio.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status != ERROR_SUCCESS) {
            error = "the ASIO driver list cannot be read (error " + std::to_string(status) + ")";
            return false;
        }
        wil::UniqueKey driver;
        InstalledDriver entry{Narrow(std::u16string(name, length)), {}, {}, std::nullopt};
        if (RegOpenKeyExW(asio.get(), name, 0, KEY_READ, driver.put()) == ERROR_SUCCESS) {
            std::u16string clsid = StringValue(driver.get(), u"CLSID");
            entry.description = Narrow(StringValue(driver.get(), u"Description"));
            entry.clsidText = Narrow(clsid);
            GUID id;
            if (!clsid.empty() && SUCCEEDED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(clsid.c_str()), &id))) {
                entry.clsid = id;
            }
        }
        drivers.push_back(std::move(entry));
    }
    return true;
}

} // namespace asiohost
