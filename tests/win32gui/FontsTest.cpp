// Dialog fonts and base units on a real X display.
#include "TestDisplay.h"

#include "x11/Fonts.h"

#include <gtest/gtest.h>

namespace {

using user32::x11::Connection;
using user32::x11::Font;

TEST(DialogFonts, EightPointsAreElevenPixelsAtTheSystemDpi)
{
    EXPECT_EQ(user32::x11::PointsToPixels(8), 11);
    EXPECT_EQ(user32::x11::PointsToPixels(9), 12);
    EXPECT_EQ(user32::x11::PointsToPixels(10), 13);
}

TEST(DialogFonts, SystemDialogFacesResolveToTheConfiguredSubstitute)
{
    REQUIRE_TEST_DISPLAY();
    Connection *connection = Connection::Get();
    ASSERT_NE(connection, nullptr);
    auto shellDialog = Font::Open(*connection, {u"MS Shell Dlg", 11, 400, false});
    ASSERT_NE(shellDialog, nullptr);
    EXPECT_EQ(shellDialog->Family(), "DejaVu Sans");
    auto units = user32::x11::BaseUnitsOf(*shellDialog);
    for (const char16_t *face : {u"MS Shell Dlg 2", u"Tahoma", u"Microsoft Sans Serif"}) {
        auto other = Font::Open(*connection, {face, 11, 400, false});
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->Family(), "DejaVu Sans");
        EXPECT_EQ(user32::x11::BaseUnitsOf(*other).cx, units.cx);
    }
    // DejaVu Sans at 11 pixels: 7 by 13 (the system's own dialog font gives 6 by 13); a pixel
    // either way is another version of the font, more is a wrong size or a wrong face.
    EXPECT_GE(units.cx, 6);
    EXPECT_LE(units.cx, 7);
    EXPECT_GE(units.cy, 13);
    EXPECT_LE(units.cy, 14);
    // Bold is wider; the same request gives the same font.
    auto bold = Font::Open(*connection, {u"MS Shell Dlg", 11, 700, false});
    EXPECT_GT(bold->TextWidth(u"Cancel"), shellDialog->TextWidth(u"Cancel"));
    EXPECT_EQ(Font::Open(*connection, {u"MS Shell Dlg", 11, 400, false}), shellDialog);
}

} // namespace
