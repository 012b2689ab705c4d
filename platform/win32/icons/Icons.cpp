// Icons from a module's icon groups, as the window system makes them: the group's best image
// for the size asked for, decoded and scaled to it, kept as an object in the process's handle
// table (so that the process's end frees it like any other). A shared icon (LoadIconW,
// LR_SHARED) is made once per image and size and lives as long as the process.
#include <win32/HandleTable.h>
#include <win32/Icons.h>
#include <win32/LastError.h>

#include <libloaderapi.h>
#include <winuser.h>

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace win32 {

namespace {

// The display's colour depth, which the choice of image matches.
constexpr int kDisplayDepth = 32;
constexpr DWORD kIconFormatVersion = 0x00030000;
// What a load may ask for; LR_CREATEDIBSECTION concerns bitmaps and means nothing for an icon.
constexpr UINT kSupportedLoadFlags = LR_DEFAULTCOLOR | LR_DEFAULTSIZE | LR_SHARED | LR_CREATEDIBSECTION;

class Icon : public Object {
public:
    Icon(IconBitmap bitmap, bool shared) : bitmap_(std::move(bitmap)), shared_(shared) {}

    const IconBitmap &Bitmap() const { return bitmap_; }
    bool Shared() const { return shared_; }

private:
    const IconBitmap bitmap_;
    const bool shared_;
};

// Shared icons by the image they were made from and their size.
class SharedIcons {
public:
    static SharedIcons &Process()
    {
        // Immortal, as the handle table is: loads may come from other modules' static destructors.
        static SharedIcons *icons = new SharedIcons;
        return *icons;
    }

    using Key = std::tuple<const std::byte *, size_t, int, int>;

    // The icon made for `key` before, if it is still the one the handle names.
    HICON Find(const Key &key)
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = icons_.find(key);
        if (found == icons_.end()) {
            return nullptr;
        }
        std::optional<HandleTable::Entry> entry = HandleTable::Process().Find(found->second.handle);
        if (!entry || entry->object != found->second.icon.lock()) {
            icons_.erase(found); // closed as a handle since: made again
            return nullptr;
        }
        return found->second.handle;
    }

    void Add(const Key &key, HICON handle, const std::shared_ptr<Icon> &icon)
    {
        std::lock_guard<std::mutex> hold(lock_);
        icons_[key] = {handle, icon};
    }

private:
    struct Made {
        HICON handle;
        std::weak_ptr<Icon> icon;
    };

    std::mutex lock_;
    std::map<Key, Made> icons_;
};

// The size asked for, or the system's icon size for 0 with LR_DEFAULTSIZE; 0 for the image's own.
int Requested(int size, UINT flags)
{
    return size != 0 ? size : (flags & LR_DEFAULTSIZE) != 0 ? kSystemIconSize : 0;
}

HICON Insert(IconBitmap bitmap, bool shared, std::shared_ptr<Icon> *made = nullptr)
{
    auto icon = std::make_shared<Icon>(std::move(bitmap), shared);
    HANDLE handle = HandleTable::Process().Insert(icon, 0);
    if (handle == nullptr) {
        return Fail(ERROR_NO_SYSTEM_RESOURCES, HICON{nullptr});
    }
    if (made != nullptr) {
        *made = std::move(icon);
    }
    return static_cast<HICON>(handle);
}

// The icon of one RT_ICON image at width by height (0: the image's own); null, with the last
// error set, for a damaged image.
HICON MakeIcon(std::span<const std::byte> image, int width, int height, bool shared,
               std::shared_ptr<Icon> *made = nullptr)
{
    std::optional<IconBitmap> bitmap = DecodeIconImage(image);
    if (!bitmap) {
        return Fail(ERROR_INVALID_DATA, HICON{nullptr});
    }
    const int w = width != 0 ? width : bitmap->width;
    const int h = height != 0 ? height : bitmap->height;
    return Insert(ScaledIcon(*bitmap, w, h), shared, made);
}

// MakeIcon, or with LR_SHARED the icon made from this image at this size before.
HICON IconFromImage(std::span<const std::byte> image, int width, int height, UINT flags)
{
    if ((flags & LR_SHARED) == 0) {
        return MakeIcon(image, width, height, false);
    }
    const SharedIcons::Key key{image.data(), image.size(), width, height};
    if (HICON icon = SharedIcons::Process().Find(key)) {
        return icon;
    }
    std::shared_ptr<Icon> made;
    HICON icon = MakeIcon(image, width, height, true, &made);
    if (icon != nullptr) {
        SharedIcons::Process().Add(key, icon, made);
    }
    return icon;
}

// A resource of `module` as bytes; empty, with the last error set, when it cannot be found.
std::span<const std::byte> ResourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    HRSRC resource = FindResourceW(module, name, type);
    HGLOBAL data = resource != nullptr ? LoadResource(module, resource) : nullptr;
    if (data == nullptr) {
        return {};
    }
    return {static_cast<const std::byte *>(LockResource(data)), SizeofResource(module, resource)};
}

HICON LoadIconImage(HMODULE module, LPCWSTR name, int width, int height, UINT flags)
{
    std::span<const std::byte> group = ResourceBytes(module, name, RT_GROUP_ICON);
    if (group.data() == nullptr) {
        return nullptr;
    }
    // The image is chosen for the system's size when the image's own size is asked for.
    std::optional<WORD> id = ChooseIconImage(group, width != 0 ? width : kSystemIconSize,
                                             height != 0 ? height : kSystemIconSize, kDisplayDepth);
    if (!id) {
        return Fail(ERROR_INVALID_DATA, HICON{nullptr});
    }
    std::span<const std::byte> image = ResourceBytes(module, MAKEINTRESOURCEW(*id), RT_ICON);
    if (image.data() == nullptr) {
        return nullptr;
    }
    return IconFromImage(image, width, height, flags);
}

} // namespace

std::optional<IconBitmap> IconPixels(HICON icon)
{
    std::shared_ptr<Icon> object = HandleTable::Process().Reference<Icon>(icon, 0);
    if (!object) {
        return Fail(ERROR_INVALID_ICON_HANDLE, std::optional<IconBitmap>());
    }
    return object->Bitmap();
}

} // namespace win32

extern "C" HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad)
{
    if (name == nullptr || cx < 0 || cy < 0) {
        return win32::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    }
    if (type != IMAGE_ICON) {
        // Bitmaps and cursors are not made here.
        return win32::Fail(type == IMAGE_BITMAP || type == IMAGE_CURSOR ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER,
                           HANDLE{nullptr});
    }
    if ((fuLoad & ~win32::kSupportedLoadFlags) != 0) {
        return win32::Fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
    }
    if (hInst == nullptr) {
        // A null instance names the system's own images, of which there are none here.
        return win32::Fail(ERROR_RESOURCE_NAME_NOT_FOUND, HANDLE{nullptr});
    }
    return win32::LoadIconImage(hInst, name, win32::Requested(cx, fuLoad), win32::Requested(cy, fuLoad), fuLoad);
}

extern "C" HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName)
{
    return static_cast<HICON>(LoadImageW(hInstance, lpIconName, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
}

extern "C" int WINAPI LookupIconIdFromDirectoryEx(PBYTE presbits, BOOL fIcon, int cxDesired, int cyDesired, UINT Flags)
{
    if (presbits == nullptr || !fIcon) {
        return win32::Fail(presbits == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED, 0);
    }
    // As the system's, it reads as many entries as the group's header counts.
    WORD count;
    std::memcpy(&count, presbits + 4, sizeof(count));
    std::span<const std::byte> group(reinterpret_cast<const std::byte *>(presbits), 6 + size_t{count} * 14);
    const int depth = (Flags & LR_MONOCHROME) != 0 ? 1 : win32::kDisplayDepth;
    std::optional<WORD> id = win32::ChooseIconImage(group, cxDesired != 0 ? cxDesired : win32::kSystemIconSize,
                                                    cyDesired != 0 ? cyDesired : win32::kSystemIconSize, depth);
    return id ? *id : win32::Fail(ERROR_INVALID_DATA, 0);
}

extern "C" HICON WINAPI CreateIconFromResourceEx(PBYTE presbits, DWORD dwResSize, BOOL fIcon, DWORD dwVer,
                                                 int cxDesired, int cyDesired, UINT Flags)
{
    if (presbits == nullptr || dwVer != win32::kIconFormatVersion || cxDesired < 0 || cyDesired < 0) {
        return win32::Fail(ERROR_INVALID_PARAMETER, HICON{nullptr});
    }
    if (!fIcon || (Flags & ~win32::kSupportedLoadFlags) != 0) {
        return win32::Fail(ERROR_NOT_SUPPORTED, HICON{nullptr});
    }
    return win32::IconFromImage({reinterpret_cast<const std::byte *>(presbits), dwResSize},
                                win32::Requested(cxDesired, Flags), win32::Requested(cyDesired, Flags), Flags);
}

extern "C" BOOL WINAPI DestroyIcon(HICON hIcon)
{
    std::shared_ptr<win32::Icon> icon = win32::HandleTable::Process().Reference<win32::Icon>(hIcon, 0);
    if (!icon) {
        return win32::Fail(ERROR_INVALID_ICON_HANDLE, FALSE);
    }
    // A shared icon belongs to the system, which keeps it for every later load.
    if (!icon->Shared()) {
        win32::HandleTable::Process().Remove(hIcon);
    }
    return TRUE;
}
