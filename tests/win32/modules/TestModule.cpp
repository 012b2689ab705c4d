// A small in-process module for the tests: it carries resources as the product's modules do
// (TestModule.rc) and finds itself as their code does.
#include <windows.h>

// The module's own handle, as code inside a module finds it to load its resources.
extern "C" HMODULE TestModuleInstance()
{
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&TestModuleInstance), &self);
    return self;
}
