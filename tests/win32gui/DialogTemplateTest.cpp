// The dialog template reader against what the resource compiler writes for TestDialog.rc.
#include "ResourceFile.h"
#include "TestDialog.h"

#include <win32/DialogTemplate.h>

#include <winuser.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint16_t kDialogType = 5; // RT_DIALOG

std::vector<std::byte> TemplateBytes(uint16_t id)
{
    auto bytes = gui_test::ReadResource(VEXLO_TEST_DIALOG_RES, kDialogType, id);
    EXPECT_TRUE(bytes.has_value()) << "no dialog " << id << " in " << VEXLO_TEST_DIALOG_RES;
    return bytes.value_or(std::vector<std::byte>{});
}

struct ExpectedItem {
    DWORD id;
    WORD classOrdinal;
    std::u16string title;
    short x, y, cx, cy;
    DWORD style; // the whole style word the compiler writes
};

TEST(DialogTemplate, ReadsTheExtendedLayoutAsTheCompilerWritesIt)
{
    auto dialog = win32::ParseDialogTemplate(TemplateBytes(IDD_TEST_DIALOG));
    ASSERT_TRUE(dialog.has_value());
    EXPECT_TRUE(dialog->extended);
    EXPECT_EQ(dialog->style, static_cast<DWORD>(DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | DS_CENTER | WS_POPUP |
                                                WS_CAPTION | WS_SYSMENU));
    EXPECT_EQ(dialog->x, 0);
    EXPECT_EQ(dialog->cx, 200);
    EXPECT_EQ(dialog->cy, 120);
    EXPECT_TRUE(dialog->menu.Empty());
    EXPECT_TRUE(dialog->windowClass.Empty());
    EXPECT_EQ(dialog->title, u"Test Dialog");
    ASSERT_TRUE(dialog->font.has_value());
    EXPECT_EQ(dialog->font->pointSize, 8);
    EXPECT_EQ(dialog->font->weight, 400);
    EXPECT_FALSE(dialog->font->italic);
    EXPECT_EQ(dialog->font->charset, 1);
    EXPECT_EQ(dialog->font->typeface, u"MS Shell Dlg");

    constexpr DWORD child = WS_CHILD | WS_VISIBLE;
    const ExpectedItem expected[] = {
        {static_cast<DWORD>(-1), win32::kButtonClassOrdinal, u"Choice", 7, 7, 186, 40, child | BS_GROUPBOX},
        {IDC_TEST_LIST, win32::kComboBoxClassOrdinal, u"", 14, 22, 120, 60,
         child | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
        {IDC_TEST_LABEL, win32::kStaticClassOrdinal, u"Reading:", 14, 57, 40, 8, child | WS_GROUP | SS_LEFT},
        {IDC_TEST_EDIT, win32::kEditClassOrdinal, u"", 60, 55, 50, 11,
         child | WS_BORDER | WS_TABSTOP | ES_RIGHT | ES_AUTOHSCROLL | ES_READONLY},
        {IDOK, win32::kButtonClassOrdinal, u"OK", 30, 99, 50, 14, child | WS_TABSTOP | BS_DEFPUSHBUTTON},
        {IDCANCEL, win32::kButtonClassOrdinal, u"Cancel", 86, 99, 50, 14, child | WS_TABSTOP | BS_PUSHBUTTON},
        {IDC_TEST_APPLY, win32::kButtonClassOrdinal, u"Apply", 142, 99, 50, 14, child | WS_TABSTOP | BS_PUSHBUTTON},
    };
    ASSERT_EQ(dialog->items.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        const auto &item = dialog->items[i];
        EXPECT_EQ(item.id, expected[i].id);
        EXPECT_EQ(item.windowClass.ordinal, expected[i].classOrdinal);
        EXPECT_EQ(item.title.name, expected[i].title);
        EXPECT_FALSE(item.title.ordinal.has_value());
        EXPECT_EQ(item.x, expected[i].x);
        EXPECT_EQ(item.y, expected[i].y);
        EXPECT_EQ(item.cx, expected[i].cx);
        EXPECT_EQ(item.cy, expected[i].cy);
        EXPECT_EQ(item.style, expected[i].style);
        EXPECT_TRUE(item.creationData.empty());
    }
}

TEST(DialogTemplate, ReadsTheOriginalLayout)
{
    auto dialog = win32::ParseDialogTemplate(TemplateBytes(IDD_TEST_DIALOG_CLASSIC));
    ASSERT_TRUE(dialog.has_value());
    EXPECT_FALSE(dialog->extended);
    EXPECT_EQ(dialog->style, static_cast<DWORD>(DS_SETFONT | WS_POPUP | WS_CAPTION));
    EXPECT_EQ(dialog->x, 10);
    EXPECT_EQ(dialog->y, 20);
    EXPECT_EQ(dialog->title, u"Classic");
    ASSERT_TRUE(dialog->font.has_value());
    EXPECT_EQ(dialog->font->pointSize, 8);
    EXPECT_EQ(dialog->font->typeface, u"MS Shell Dlg");
    ASSERT_EQ(dialog->items.size(), 2u);
    EXPECT_EQ(dialog->items[0].id, static_cast<DWORD>(-1)); // a word of 0xFFFF is -1
    EXPECT_EQ(dialog->items[0].title.name, u"Hello");
    EXPECT_EQ(dialog->items[1].id, static_cast<DWORD>(IDCANCEL));
    EXPECT_EQ(dialog->items[1].windowClass.ordinal, win32::kButtonClassOrdinal);
    EXPECT_EQ(dialog->items[1].cx, 50);
}

TEST(DialogTemplate, RefusesEveryTemplateCutShort)
{
    for (uint16_t id : {IDD_TEST_DIALOG, IDD_TEST_DIALOG_CLASSIC}) {
        std::vector<std::byte> bytes = TemplateBytes(id);
        ASSERT_TRUE(win32::ParseDialogTemplate(bytes).has_value());
        for (size_t size = 0; size < bytes.size(); ++size) {
            // The last item's creation-data count ends the template: any shorter read fails.
            EXPECT_FALSE(win32::ParseDialogTemplate(std::span(bytes).first(size)).has_value())
                << "dialog " << id << " cut to " << size << " of " << bytes.size() << " bytes";
        }
    }
}

TEST(DialogTemplate, ReadsNamedClassesOrdinalTitlesAndCreationData)
{
    // An extended template built by hand: one item of class "Custom" with an icon ordinal as
    // its title and three bytes of creation data.
    std::vector<uint16_t> words = {1,  0xFFFF, 0, 0, 0, 0, 0x0040, 0x8000, 1,    0, 0,
                                   10, 10,     0, 0, 0, 8, 400,    0x0100, u'A', 0};
    words.resize(words.size() + (words.size() % 2)); // the item starts on a double word
    std::vector<uint16_t> item = {0, 0,    0,    0,    0,    0x4000, 1,    2, 3,      4,   7,
                                  0, u'C', u'u', u's', u't', u'o',   u'm', 0, 0xFFFF, 128, 3};
    words.insert(words.end(), item.begin(), item.end());
    std::vector<std::byte> bytes;
    for (uint16_t word : words) {
        bytes.push_back(static_cast<std::byte>(word & 0xFF));
        bytes.push_back(static_cast<std::byte>(word >> 8));
    }
    for (int value : {0xAA, 0xBB, 0xCC}) {
        bytes.push_back(static_cast<std::byte>(value));
    }
    auto dialog = win32::ParseDialogTemplate(bytes);
    ASSERT_TRUE(dialog.has_value());
    EXPECT_TRUE(dialog->font->italic == false && dialog->font->charset == 1 && dialog->font->typeface == u"A");
    ASSERT_EQ(dialog->items.size(), 1u);
    const auto &custom = dialog->items[0];
    EXPECT_EQ(custom.style, 0x40000000u);
    EXPECT_EQ(custom.id, 7u);
    EXPECT_EQ(custom.windowClass.name, u"Custom");
    EXPECT_EQ(custom.title.ordinal, 128);
    ASSERT_EQ(custom.creationData.size(), 3u);
    EXPECT_EQ(custom.creationData[2], std::byte{0xCC});
    // Without its last byte of creation data the item is cut short.
    EXPECT_FALSE(win32::ParseDialogTemplate(std::span(bytes).first(bytes.size() - 1)).has_value());
}

} // namespace
