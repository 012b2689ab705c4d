#include "Driver.h"

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace asiohost {

namespace {

bool SameText(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Hex(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

} // namespace

ComApartment::ComApartment() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
{
}

ComApartment::~ComApartment()
{
    if (joined_) {
        CoUninitialize();
    }
}

DriverObject &DriverObject::operator=(DriverObject &&other) noexcept
{
    if (this != &other) {
        Release();
        driver_ = other.driver_;
        other.driver_ = nullptr;
    }
    return *this;
}

void DriverObject::Release()
{
    if (driver_ != nullptr) {
        driver_->Release();
        driver_ = nullptr;
    }
}

std::string DriverObject::ErrorMessage() const
{
    // The interface's limit is 124 characters; the rest is room for a driver that writes more.
    char text[512] = {};
    driver_->getErrorMessage(text);
    text[sizeof text - 1] = '\0';
    return text;
}

bool ChooseDriver(const std::string &name, InstalledDriver &chosen, std::string &error)
{
    std::vector<InstalledDriver> drivers;
    if (!ListInstalledDrivers(drivers, error)) {
        return false;
    }
    if (drivers.empty()) {
        error =
            "no ASIO driver is installed (HKEY_LOCAL_MACHINE\\Software\\ASIO is empty); register one with vexlo-regsvr";
        return false;
    }
    if (name.empty()) {
        chosen = drivers.front();
        return true;
    }
    for (const InstalledDriver &driver : drivers) {
        if (SameText(driver.name, name)) {
            chosen = driver;
            return true;
        }
    }
    error = "no ASIO driver named \"" + name + "\" is installed (vexlo-asiohost list shows those that are)";
    return false;
}

DriverObject CreateDriver(const InstalledDriver &driver, std::string &error, int &exitCode)
{
    exitCode = kExitCannotCreate;
    if (!driver.clsid) {
        error = "the ASIO driver \"" + driver.name + "\" is registered with \"" + driver.clsidText +
                "\", which is not a class id; register it again";
        return {};
    }
    void *object = nullptr;
    // ASIO drivers answer their own class id as the interface id.
    HRESULT result = CoCreateInstance(*driver.clsid, nullptr, CLSCTX_INPROC_SERVER, *driver.clsid, &object);
    if (FAILED(result)) {
        std::string why = result == REGDB_E_CLASSNOTREG ? "its class " + driver.clsidText + " is not registered"
                          : result == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)  ? "its module is missing"
                          : result == HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT) ? "its module is damaged"
                                                                               : "COM error " + Hex(result);
        error =
            "the ASIO driver \"" + driver.name + "\" cannot be created: " + why + "; reinstall or register it again";
        return {};
    }
    exitCode = kExitOk;
    return DriverObject(static_cast<IASIO *>(object));
}

DriverObject OpenDriver(const std::string &name, std::string &error, int &exitCode)
{
    InstalledDriver chosen;
    if (!ChooseDriver(name, chosen, error)) {
        exitCode = kExitNoDriver;
        return {};
    }
    DriverObject driver = CreateDriver(chosen, error, exitCode);
    if (!driver) {
        return {};
    }
    if (driver->init(nullptr) != ASIOTrue) {
        std::string message = driver.ErrorMessage();
        error =
            "the ASIO driver \"" + chosen.name + "\" did not start: " + (message.empty() ? "no reason given" : message);
        exitCode = kExitInitFailed;
        return {};
    }
    return driver;
}

} // namespace asiohost
