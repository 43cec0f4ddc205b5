// Unicode lower-casing, trimming and repair of texts from outside.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "common/text.h"

namespace vk {
namespace {

TEST(LowerText, FollowsUnicodeCaseMapping) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Google LLC", "google llc"},
        {"\xC3\x96stersund", "\xC3\xB6stersund"},                            // Ö
        {"\xD0\xAF\xD0\x9D\xD0\x94\xD0\x95\xD0\x9A\xD0\xA1", "\xD1\x8F\xD0\xBD\xD0\xB4\xD0\xB5\xD0\xBA\xD1\x81"},  // ЯНДЕКС
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                            // ΣΑ
        {"\xEF\xBC\xA7OOGLE", "\xEF\xBD\x87oogle"},                          // fullwidth G
        {"MA\xC4\xB0L", "mai\xCC\x87l"},                                     // İ: i plus a combining dot
        {"\xE2\x84\xAA", "k"},                                               // Kelvin sign
        {"BAD\xFF\xC3", "bad\xFF\xC3"},                                      // invalid bytes stay
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lower_text(in), out) << in;
}

TEST(TrimSpace, StripsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_space("  p=none \t"), "p=none");
    EXPECT_EQ(trim_space("\xC2\xA0quarantine\xE3\x80\x80"), "quarantine");  // no-break and ideographic spaces
    EXPECT_EQ(trim_space("\xC2\xA0"), "");
    EXPECT_EQ(trim_space("x\xC3"), "x\xC3");
}

TEST(ValidUtf8, ReplacesEachBadByte) {
    EXPECT_EQ(valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(valid_utf8("a\xFF" "b\xC0\xAF"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
    // A cut-off sequence is one replacement, and the character after it survives.
    EXPECT_EQ(valid_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
}

TEST(PercentEncode, KeepsUnreservedAndAskedForCharacters) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"a&type=A=b.example", "", "a%26type%3DA%3Db.example"},
        {"Mail-1_x.~", "", "Mail-1_x.~"},
        {"/tmp/a b/r#1.html", "/", "/tmp/a%20b/r%231.html"},
        {"/tmp/\xC3\xA9", "/", "/tmp/%C3%A9"},
    };
    for (const auto& [in, keep, out] : cases) EXPECT_EQ(percent_encode(in, keep), out) << in;
}

// A mailbox URL refuses a broken escape; a database URL hands it to the server as written.
TEST(PercentDecode, DecodesEscapesAndTreatsBrokenOnesAsAsked) {
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
        {"p%40ss%3Aw%2fd", "p@ss:w/d", "p@ss:w/d"},  // either case of hex digit
        {"INBOX%2FDMARC%20reports", "INBOX/DMARC reports", "INBOX/DMARC reports"},
        {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
        {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
        {"100%", std::nullopt, "100%"},  // a '%' at the end
        {"a%4", std::nullopt, "a%4"},     // one digit short
        {"%zz%41", std::nullopt, "%zzA"},  // kept as written, and the next escape still decodes
        {"%%41", std::nullopt, "%A"},
        {"%+1%-1% 1", std::nullopt, "%+1%-1% 1"},  // no sign or space in place of a digit
        {"", "", ""},
    };
    for (const auto& [in, refused, kept] : cases) {
        EXPECT_EQ(percent_decode(in, BadEscape::refuse), refused) << in;
        EXPECT_EQ(percent_decode(in, BadEscape::keep), kept) << in;
    }
}

TEST(CutText, KeepsWholeCodePointsAndMarksTheCut) {
    const std::string e = "\xC3\xA9", emoji = "\xF0\x9F\x98\x80", dots = "\xE2\x80\xA6";
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
        {"v=spf1 -all", 11, "v=spf1 -all"},  // exactly at the length: unchanged
        {"v=spf1 -all", 6, "v=spf1" + dots},
        {"", 0, ""},
        {"x", 0, dots},
        {e + e + e, 2, e + e + dots},  // two-byte characters: never half of one
        {"a" + emoji + "b", 2, "a" + emoji + dots},
        {"ab\xFF\xFF" "cd", 3, "ab\xFF" + dots},  // an ill-formed byte counts as one
        {"a\xE2\x82" "bc", 2, "a\xE2\x82" + dots},  // a cut-off sequence is one code point, kept whole
    };
    for (const auto& [in, most, out] : cases) EXPECT_EQ(cut_text(in, most), out) << in << " at " << most;
}

}  // namespace
}  // namespace vk
