// The message box without a display: caption and text on standard error, answered with the
// default button at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Box {
    UINT type;
    int answer;
};

class MessageBoxes : public ::testing::TestWithParam<Box> {};

TEST_P(MessageBoxes, AnswerWithTheirDefaultButton)
{
    EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", GetParam().type), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageBoxes,
                         ::testing::Values(Box{MB_OK, IDOK}, Box{MB_OK | MB_ICONERROR, IDOK},
                                           Box{MB_OK | MB_DEFBUTTON2, IDOK}, Box{MB_OKCANCEL, IDOK},
                                           Box{MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL}, Box{MB_YESNO, IDYES},
                                           Box{MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
                                           Box{MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
                                           Box{MB_RETRYCANCEL, IDRETRY}, Box{MB_CANCELTRYCONTINUE, IDCANCEL}));

TEST(MessageBox, WritesCaptionAndTextToStandardError)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(
        MessageBoxW(nullptr, u"Internal error (serial: VX\u00B5 \U0001F3B5).", u"Vexlo ASIO Control Panel", MB_OK),
        IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, u"no caption", nullptr, MB_OK), IDOK);
    std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "Vexlo ASIO Control Panel: Internal error (serial: VX\u00B5 \U0001F3B5).\nError: no caption\n");
}

TEST(MessageBox, AnUnknownTypeIsRefused)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", 7), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace
