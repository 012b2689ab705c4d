// Dialogs from a module's RT_DIALOG resource, as the resource compiler wrote the template.
#include "Dialogs.h"

#include <win32/LastError.h>

#include <libloaderapi.h>

namespace {

// The template named `name` in `instance`'s resources; empty with the loader's error set.
std::span<const std::byte> DialogResource(HINSTANCE instance, LPCWSTR name)
{
    HRSRC found = FindResourceW(instance, name, MAKEINTRESOURCEW(5)); // RT_DIALOG
    if (found == nullptr) {
        return {};
    }
    HGLOBAL loaded = LoadResource(instance, found);
    const void *data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr) {
        return {};
    }
    return {static_cast<const std::byte *>(data), SizeofResource(instance, found)};
}

} // namespace

extern "C" INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                          DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    std::span<const std::byte> bytes = DialogResource(hInstance, lpTemplateName);
    if (bytes.empty()) {
        return -1;
    }
    return user32::dialogs::RunModal(hInstance, bytes, hWndParent, lpDialogFunc, dwInitParam);
}

extern "C" HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                          DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    std::span<const std::byte> bytes = DialogResource(hInstance, lpTemplateName);
    if (bytes.empty()) {
        return nullptr;
    }
    return user32::dialogs::CreateFromTemplate(hInstance, bytes, hWndParent, lpDialogFunc, dwInitParam);
}
