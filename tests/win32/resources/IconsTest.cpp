// Icons from the test module's icon group: the image chosen as the system chooses it for the
// size asked for, decoded exactly (DIBs with alpha, with masks and palettes, and PNG), scaled
// when the group has no image of that size, shared when loaded as the system's icon, and clean
// failures that leave other objects alone.
#include "TestModuleFiles.h"
#include "../modules/TestIconImages.h"
#include "../modules/resource.h"

#include <win32/Icons.h>

#include <gtest/gtest.h>

namespace {

using UniqueIcon = wil::UniqueHandle<HICON, DestroyIcon>;

// The test module's icon group at cx by cy.
UniqueIcon LoadTestIcon(HMODULE module, int cx, int cy, UINT flags)
{
    return UniqueIcon(static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(IDI_TEST), IMAGE_ICON, cx, cy, flags)));
}

// Whether `bitmap` is image `index` of the group (0-based), pixel for pixel.
testing::AssertionResult IsImage(const std::optional<win32::IconBitmap> &bitmap, int index)
{
    if (!bitmap) {
        return testing::AssertionFailure() << "no bitmap: error " << GetLastError();
    }
    const testicon::Image &image = testicon::kImages[index];
    if (bitmap->width != image.size || bitmap->height != image.size) {
        return testing::AssertionFailure() << bitmap->width << "x" << bitmap->height << ", not " << image.size;
    }
    for (int y = 0; y < image.size; ++y) {
        for (int x = 0; x < image.size; ++x) {
            if (bitmap->At(x, y) != testicon::Pixel(image, x, y)) {
                return testing::AssertionFailure() << "pixel " << x << "," << y << " is " << std::hex
                                                   << bitmap->At(x, y) << ", not " << testicon::Pixel(image, x, y);
            }
        }
    }
    return testing::AssertionSuccess();
}

TEST(Icons, TheGroupsImageForEachSizeIsDecodedExactly)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    const struct {
        int size;
        int image;
        const char *why;
    } cases[] = {
        {16, 1, "16 pixels: the 32-bit image, with alpha, over the 4-bit one"},
        {32, 2, "32 pixels: 32 bits without alpha, transparent where its mask says"},
        {48, 3, "48 pixels: 8 bits through the palette, and the mask"},
        {256, 4, "256 pixels: the PNG image"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        UniqueIcon icon = LoadTestIcon(module.get(), c.size, c.size, LR_DEFAULTCOLOR);
        ASSERT_NE(icon.get(), nullptr) << GetLastError();
        EXPECT_TRUE(IsImage(win32::IconPixels(icon.get()), c.image));
    }
    // The 4-bit image, which no size chooses on a 32-bit display, made from its resource directly.
    HRSRC resource = FindResourceW(module.get(), MAKEINTRESOURCEW(1), RT_ICON);
    ASSERT_NE(resource, nullptr);
    UniqueIcon fourBit(CreateIconFromResourceEx(static_cast<PBYTE>(LockResource(LoadResource(module.get(), resource))),
                                                SizeofResource(module.get(), resource), TRUE, 0x00030000, 0, 0,
                                                LR_DEFAULTCOLOR));
    EXPECT_TRUE(IsImage(win32::IconPixels(fourBit.get()), 0));
}

TEST(Icons, TheImageIsChosenAsTheSystemChoosesIt)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    const std::vector<std::byte> group =
        testmodule::ResourceBytes(module.get(), MAKEINTRESOURCEW(IDI_TEST), RT_GROUP_ICON);
    ASSERT_FALSE(group.empty());
    auto *bits = reinterpret_cast<PBYTE>(const_cast<std::byte *>(group.data()));
    // The RT_ICON ids are the images' places in the group, from 1.
    const struct {
        int size;
        UINT flags;
        int id;
        const char *why;
    } cases[] = {
        {16, LR_DEFAULTCOLOR, 2, "of two 16-pixel images, the display's depth"},
        {24, LR_DEFAULTCOLOR, 2, "the largest that does not exceed the size"},
        {40, LR_DEFAULTCOLOR, 3, "the largest that does not exceed the size"},
        {64, LR_DEFAULTCOLOR, 4, "the largest that does not exceed the size"},
        {300, LR_DEFAULTCOLOR, 5, "larger than any: the largest"},
        {8, LR_DEFAULTCOLOR, 2, "smaller than any: the closest"},
        {0, LR_DEFAULTCOLOR, 3, "no size: the system's icon size"},
        {16, LR_MONOCHROME, 1, "for a 1-bit display: the shallowest above it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(LookupIconIdFromDirectoryEx(bits, TRUE, c.size, c.size, c.flags), c.id) << c.size;
    }
}

TEST(Icons, TheChoiceDoesNotDependOnTheGroupsOrder)
{
    // A group listing its images from the largest down: 256 and 48 at 32 bits, 32 at 8 and at
    // 32 bits, 16 at 4 bits; ids 10 to 14.
    const struct {
        BYTE side;
        WORD bits;
    } images[] = {{0, 32}, {48, 32}, {32, 8}, {32, 32}, {16, 4}};
    std::vector<BYTE> group = {0, 0, 1, 0, 5, 0};
    WORD id = 10;
    for (const auto &image : images) {
        const BYTE entry[14] = {
            image.side, image.side, 0, 0, 1, 0, static_cast<BYTE>(image.bits), 0, 0, 1, 0, 0, static_cast<BYTE>(id++),
            0};
        group.insert(group.end(), entry, entry + sizeof(entry));
    }
    const struct {
        int size;
        int id;
    } cases[] = {{40, 13}, {32, 13}, {100, 11}, {256, 10}, {20, 14}, {8, 14}};
    for (const auto &c : cases) {
        EXPECT_EQ(LookupIconIdFromDirectoryEx(group.data(), TRUE, c.size, c.size, LR_DEFAULTCOLOR), c.id) << c.size;
    }
}

TEST(Icons, ASizeTheGroupLacksIsScaledFromTheChosenImage)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    UniqueIcon icon = LoadTestIcon(module.get(), 24, 24, LR_DEFAULTCOLOR);
    std::optional<win32::IconBitmap> bitmap = win32::IconPixels(icon.get());
    ASSERT_TRUE(bitmap);
    ASSERT_EQ(bitmap->width, 24);
    ASSERT_EQ(bitmap->height, 24);
    // Scaled up from the 16-pixel 32-bit image: each corner covers part of one source pixel.
    const testicon::Image &source = testicon::kImages[1];
    EXPECT_EQ(bitmap->At(0, 0), testicon::Pixel(source, 0, 0));
    EXPECT_EQ(bitmap->At(23, 23), testicon::Pixel(source, 15, 15));

    // Its own size: 0 without LR_DEFAULTSIZE; with it, the system's icon size.
    UniqueIcon own = LoadTestIcon(module.get(), 0, 0, LR_DEFAULTCOLOR);
    EXPECT_TRUE(IsImage(win32::IconPixels(own.get()), 2));
    UniqueIcon defaultSize = LoadTestIcon(module.get(), 0, 0, LR_DEFAULTSIZE);
    EXPECT_TRUE(IsImage(win32::IconPixels(defaultSize.get()), 2));
    // Scaled down from the PNG image: 2 by 2 source pixels to each.
    UniqueIcon half = LoadTestIcon(module.get(), 128, 300, LR_DEFAULTCOLOR);
    bitmap = win32::IconPixels(half.get());
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width, 128);
    EXPECT_EQ(bitmap->height, 300);
}

TEST(Icons, TheSystemsIconIsSharedAndStays)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    HICON icon = LoadIconW(module.get(), MAKEINTRESOURCEW(IDI_TEST));
    ASSERT_NE(icon, nullptr) << GetLastError();
    EXPECT_TRUE(IsImage(win32::IconPixels(icon), 2)) << "the system's icon size";
    EXPECT_EQ(LoadIconW(module.get(), u"#128"), icon);
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_TRUE(win32::IconPixels(icon)) << "a shared icon outlives DestroyIcon";

    HANDLE first = LoadImageW(module.get(), MAKEINTRESOURCEW(IDI_TEST), IMAGE_ICON, 16, 16, 0);
    HANDLE second = LoadImageW(module.get(), MAKEINTRESOURCEW(IDI_TEST), IMAGE_ICON, 16, 16, 0);
    EXPECT_NE(first, second) << "without LR_SHARED, a load makes an icon of its own";
    EXPECT_TRUE(DestroyIcon(static_cast<HICON>(first)));
    EXPECT_FALSE(win32::IconPixels(static_cast<HICON>(first)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ICON_HANDLE));
    EXPECT_FALSE(DestroyIcon(static_cast<HICON>(first)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ICON_HANDLE));
    EXPECT_TRUE(DestroyIcon(static_cast<HICON>(second)));
}

TEST(Icons, BadRequestsFailAndLeaveOtherObjectsAlone)
{
    testmodule::ModuleHandle module = testmodule::LoadTestModule();
    const struct {
        HMODULE module;
        LPCWSTR name;
        UINT type;
        UINT flags;
        DWORD error;
        const char *why;
    } cases[] = {
        {module.get(), MAKEINTRESOURCEW(999), IMAGE_ICON, 0, ERROR_RESOURCE_NAME_NOT_FOUND, "no such group"},
        {module.get(), MAKEINTRESOURCEW(IDI_TEST), IMAGE_BITMAP, 0, ERROR_NOT_SUPPORTED, "bitmaps are not made here"},
        {module.get(), MAKEINTRESOURCEW(IDI_TEST), 7, 0, ERROR_INVALID_PARAMETER, "no such image type"},
        {module.get(), MAKEINTRESOURCEW(IDI_TEST), IMAGE_ICON, LR_LOADFROMFILE, ERROR_NOT_SUPPORTED, "from a file"},
        {nullptr, MAKEINTRESOURCEW(IDI_TEST), IMAGE_ICON, 0, ERROR_RESOURCE_NAME_NOT_FOUND, "the system has no icons"},
        {GetModuleHandleW(u"kernel32.dll"), MAKEINTRESOURCEW(IDI_TEST), IMAGE_ICON, 0, ERROR_RESOURCE_DATA_NOT_FOUND,
         "a module without resources"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(LoadImageW(c.module, c.name, c.type, 32, 32, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A name that another type's resource has.
    EXPECT_EQ(LoadIconW(module.get(), u"Greeting"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));

    // Another kind of object is no icon: DestroyIcon leaves it working.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(DestroyIcon(static_cast<HICON>(event)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ICON_HANDLE));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(event));

    const BYTE garbage[64] = {1, 2, 3};
    EXPECT_EQ(CreateIconFromResourceEx(const_cast<PBYTE>(garbage), sizeof(garbage), TRUE, 0x00030000, 0, 0, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

} // namespace
