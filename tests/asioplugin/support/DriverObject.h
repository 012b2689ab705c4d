// A driver object of the plug-in as COM makes one, straight from the module's class factory:
// DllGetClassObject, then IClassFactory::CreateInstance under the class id, as CoCreateInstance
// does once the class is registered. Null when the module gives none.
#pragma once

#include <iasiodrv.h>
#include <objbase.h>
#include <windows.h>

// {7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}
inline constexpr GUID kAsioPluginClass = {0x7B54EB27, 0xCF67, 0x4B94, {0x81, 0x15, 0xD2, 0xA1, 0xAC, 0x89, 0xCC, 0xA2}};

inline IASIO *CreateDriverObject(HMODULE plugin)
{
    using GetClassObject = HRESULT(STDAPICALLTYPE *)(REFCLSID, REFIID, LPVOID *);
    auto getClassObject =
        reinterpret_cast<GetClassObject>(reinterpret_cast<void *>(GetProcAddress(plugin, "DllGetClassObject")));
    IClassFactory *factory = nullptr;
    if (getClassObject == nullptr ||
        FAILED(getClassObject(kAsioPluginClass, IID_IClassFactory, reinterpret_cast<void **>(&factory)))) {
        return nullptr;
    }
    void *driver = nullptr;
    HRESULT result = factory->CreateInstance(nullptr, kAsioPluginClass, &driver);
    factory->Release();
    return SUCCEEDED(result) ? static_cast<IASIO *>(driver) : nullptr;
}
