// The exact bytes of every text the program shows or hands to Windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "notice_texts.h"

namespace {

// The host the build was configured with, passed in by CTest, so the test
// also proves that the setting reached the compiled texts.
std::string configuredHost()
{
    // An unset variable gives null, which must not reach the std::string constructor; it becomes
    // an empty string that HostIsTheConfiguredOne rejects.
    const char *host = std::getenv("EXPECTED_DOWNLOAD_HOST");
    return host != nullptr ? host : "";
}

// Takes the array by reference so that N counts the terminator: "open" has N = 5 and yields 4
// bytes. A pointer would not compile. An embedded NUL is reported, but the full bytes are still
// returned, so the caller's comparison sees what follows it.
template <std::size_t N> std::string bytesOf(const char (&text)[N])
{
    EXPECT_EQ(std::strlen(text), N - 1) << "text has an embedded NUL";
    return std::string(text, N - 1);
}

TEST(NoticeTexts, HostIsTheConfiguredOne)
{
    ASSERT_FALSE(configuredHost().empty()) << "EXPECTED_DOWNLOAD_HOST is not set";
    EXPECT_EQ(bytesOf(DownloadHost), configuredHost());
}

TEST(NoticeTexts, AddressesAreThePlainPageAndTheTaggedPage)
{
    EXPECT_EQ(bytesOf(DownloadPageUrl), "http://" + configuredHost() + "/download");
    EXPECT_EQ(bytesOf(TaggedDownloadUrl), "http://" + configuredHost() + "/download?internal_zolt");
}

TEST(NoticeTexts, CaptionAndVerb)
{
    EXPECT_EQ(bytesOf(NoticeCaption), "Expired");
    EXPECT_EQ(bytesOf(OpenVerb), "open");
}

TEST(NoticeTexts, NoticeTextIsExact)
{
    const std::string expected = std::string("This version has expired.") + "\x0A\x0D\x0A\x0D" +
                                 "I will now open http://" + configuredHost() +
                                 "/download in your browser to download the latest version.";
    EXPECT_EQ(bytesOf(NoticeText), expected);
}

TEST(NoticeTexts, NoticeBreakIsLineFeedCarriageReturnTwiceAndNothingTrails)
{
    const std::string text = bytesOf(NoticeText);
    const std::string first = "This version has expired.";
    const std::string second = "I will now open ";
    // Searching backwards from position 0 can match only at the start. Stopping here also keeps
    // substr from throwing on a text shorter than the first sentence.
    ASSERT_EQ(text.rfind(first, 0), 0u);
    // Takes 20 bytes from offset 25: the four break bytes and the 16 of the second opening.
    EXPECT_EQ(text.substr(first.size(), 4 + second.size()), "\n\r\n\r" + second);
    EXPECT_EQ(text.back(), '.');
}

TEST(NoticeTexts, ShownAddressHasNoTagAndOnlyTheHandedOneDoes)
{
    const std::string text = bytesOf(NoticeText);
    // The spaces on both sides matter: the tagged address continues with '?' after "/download", so
    // it would not match.
    EXPECT_NE(text.find(std::string(" ") + DownloadPageUrl + " "), std::string::npos);
    EXPECT_EQ(text.find('?'), std::string::npos);
    EXPECT_EQ(text.find("internal_zolt"), std::string::npos);
}

TEST(NoticeTexts, AllTextsArePrintableAsciiApartFromTheBreak)
{
    for (const std::string &text : {bytesOf(NoticeCaption), bytesOf(NoticeText), bytesOf(DownloadPageUrl),
                                    bytesOf(TaggedDownloadUrl), bytesOf(OpenVerb)}) {
        // Reading bytes as unsigned makes 0x80 and above compare as 128 to 255, so they fail the
        // upper bound instead of turning negative where char is signed.
        for (unsigned char ch : text) {
            EXPECT_TRUE((ch >= 0x20 && ch < 0x7F) || ch == '\n' || ch == '\r')
                << "byte " << int(ch) << " in \"" << text << "\"";
        }
    }
}

}  // namespace
