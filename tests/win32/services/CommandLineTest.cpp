// A command line split as a program's C runtime splits it: the system's documented examples
// and the edges around quotes and backslashes.
#include <win32/CommandLine.h>

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    const char *name;
    std::u16string_view commandLine;
    std::vector<std::u16string> arguments;
};

class CommandLine : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLine, SplitsIntoTheArgumentsAProgramSees)
{
    EXPECT_EQ(win32::SplitCommandLine(GetParam().commandLine), GetParam().arguments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        SplitCase{"Empty", u"", {}}, SplitCase{"OnlyBlanks", u" \t ", {}},
        SplitCase{"Words", u"  a\tb   c ", {u"a", u"b", u"c"}},
        SplitCase{"QuotedWords", u"\"abc\" d e", {u"abc", u"d", u"e"}},
        SplitCase{"QuotesInsideAnArgument", u"a\\\\b d\"e f\"g h", {u"a\\\\b", u"de fg", u"h"}},
        SplitCase{"EscapedQuote", u"a\\\\\\\"b c d", {u"a\\\"b", u"c", u"d"}},
        SplitCase{"EvenBackslashesBeforeAQuote", u"a\\\\\\\\\"b c\" d e", {u"a\\\\b c", u"d", u"e"}},
        SplitCase{"DoubledQuoteInsideQuotes", u"a\"b\"\" c d", {u"ab\" c d"}},
        SplitCase{"EmptyQuoted", u"\"\" x", {u"", u"x"}}, SplitCase{"UnterminatedQuote", u"\"a b", {u"a b"}},
        SplitCase{"TrailingBackslashes", u"a\\\\", {u"a\\\\"}},
        SplitCase{"ShellSyntaxIsPlainText", u"$(rm -rf x);`id` | >f", {u"$(rm", u"-rf", u"x);`id`", u"|", u">f"}}),
    [](const testing::TestParamInfo<SplitCase> &param) { return std::string(param.param.name); });

} // namespace
