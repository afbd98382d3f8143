// Runs the real entry procedure against the recording stand-ins, once per
// answer the notice can give, and checks which Windows calls it made.
#include <gtest/gtest.h>

#include "notice_texts.h"
#include "win32_stand_ins.h"

namespace {

struct AnswerCase {
    const char *name;
    int boxAnswer;
    std::intptr_t shellResult;
    const char *commandLine;
    bool opensDownloadPage;
};

// Only the IDOK rows expect the page, whatever the shell answers: 31 and 0 are failures, yet they
// must still end in exit code 0. Names become test names, so keep them unique and alphanumeric.
const AnswerCase answerCases[] = {
    {"Ok", IDOK, 42, "", true},
    {"OkWithArguments", IDOK, 42, "--help /uninstall \"quoted words\" -x=1", true},
    {"OkButNoHandlerForAddress", IDOK, 31, "", true},  // the shell's "no association" error
    {"OkButShellOutOfMemory", IDOK, 0, "", true},
    {"CancelEscOrClose", IDCANCEL, 42, "", false},
    {"CancelWithArguments", IDCANCEL, 42, "--open http://elsewhere.example/", false},
    {"BoxCouldNotBeShown", 0, 42, "", false},
    {"Abort", 3, 42, "", false},
    {"Yes", 6, 42, "", false},
    {"No", 7, 42, "", false},
    {"Negative", -1, 42, "", false},
};

// GoogleTest finds this by argument-dependent lookup; without it, a failing case would be printed
// as raw bytes.
void PrintTo(const AnswerCase &c, std::ostream *out)
{
    *out << c.name;
}

class EntryProcedure : public testing::TestWithParam<AnswerCase> {};

TEST_P(EntryProcedure, OpensPageOnlyOnOkAndExitsWithZero)
{
    const AnswerCase &c = GetParam();
    // The recorder is global, so calls left by an earlier case would raise the count and shift
    // calls[0].
    standIns = Win32StandIns{};
    standIns.boxAnswer = c.boxAnswer;
    standIns.shellResult = c.shellResult;
    // WinMain takes a pointer to mutable characters, so it gets a writable copy.
    std::string commandLine = c.commandLine;

    const int exitCode = WinMain(nullptr, nullptr, commandLine.data(), SW_SHOWNORMAL);

    EXPECT_EQ(exitCode, 0);
    // Must be an assertion that stops the test, because calls[0] and calls[1] are indexed below.
    ASSERT_EQ(standIns.calls.size(), c.opensDownloadPage ? 2u : 1u);

    const RecordedCall &box = standIns.calls[0];
    EXPECT_EQ(box.function, "MessageBoxA");
    EXPECT_TRUE(box.ownerIsNull);
    ASSERT_EQ(box.texts.size(), 2u);
    EXPECT_EQ(box.texts[0], std::optional<std::string>(NoticeText));
    EXPECT_EQ(box.texts[1], std::optional<std::string>("Expired"));
    EXPECT_EQ(box.number, 1);  // MB_OKCANCEL alone: no icon, OK is the default button

    if (c.opensDownloadPage) {
        const RecordedCall &shell = standIns.calls[1];
        EXPECT_EQ(shell.function, "ShellExecuteA");
        EXPECT_TRUE(shell.ownerIsNull);
        ASSERT_EQ(shell.texts.size(), 4u);
        EXPECT_EQ(shell.texts[0], std::optional<std::string>("open"));
        EXPECT_EQ(shell.texts[1], std::optional<std::string>(TaggedDownloadUrl));
        // A null pointer is required here, not merely an empty string, so passing the command line
        // on to the shell would fail the test.
        EXPECT_EQ(shell.texts[2], std::nullopt);
        EXPECT_EQ(shell.texts[3], std::nullopt);
        EXPECT_EQ(shell.number, 1);  // SW_SHOWNORMAL
    }
}

INSTANTIATE_TEST_SUITE_P(Answer, EntryProcedure, testing::ValuesIn(answerCases),
                         [](const testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

}  // namespace
