#include "common/format.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "temp_dir.h"

namespace vk {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(GroupThousands, GroupsByThreeFromTheRight) {
    struct Case {
        std::int64_t n;
        const char* want;
    };
    for (const Case& c :
         {Case{0, "0"}, Case{999, "999"}, Case{1000, "1,000"}, Case{1234567, "1,234,567"}, Case{-1234, "-1,234"},
          Case{-999, "-999"}, Case{kMax, "9,223,372,036,854,775,807"}, Case{kMin, "-9,223,372,036,854,775,808"}})
        EXPECT_EQ(c.want, group_thousands(c.n)) << c.n;
}

TEST(PctInt, RoundsHalfToEven) {
    struct Case {
        std::int64_t part, whole;
        int want;
    };
    for (const Case& c :
         {Case{1, 8, 12}, Case{3, 8, 38}, Case{1, 40, 2}, Case{159, 200, 80}, Case{157, 200, 78}, Case{99, 200, 50},
          Case{19, 40, 48}, Case{2, 3, 67}, Case{200, 200, 100}, Case{0, 0, 0}, Case{5, 0, 0}})
        EXPECT_EQ(c.want, pct_int(c.part, c.whole)) << c.part << "/" << c.whole;
}

TEST(PctInt, HostileCountsStayInRange) {
    // Negative report counts can make a part dwarf its whole; the result must not overflow int.
    EXPECT_EQ(std::numeric_limits<int>::max(), pct_int(kMax, 1));
    EXPECT_EQ(std::numeric_limits<int>::min(), pct_int(kMin, 1));
    EXPECT_EQ(-50, pct_int(-1, 2));
}

TEST(Pct1dp, RoundsTheDoublesExactValueTiesToEven) {
    struct Case {
        std::int64_t part, whole;
        const char* want;
    };
    for (const Case& c : {
             Case{1899, 2000, "95.0"},   // double just above 94.95
             Case{7995, 10000, "80.0"},  // double just above 79.95
             Case{389, 400, "97.2"},     // exactly 97.25: tie to even
             Case{391, 400, "97.8"},     // exactly 97.75: tie to even
             Case{1, 400, "0.2"},        // exactly 0.25
             Case{11, 2000, "0.5"},      // 0.55 in decimal, but its double lies below
             Case{1, 3, "33.3"},
             Case{2, 3, "66.7"},
             Case{1, 1, "100.0"},
             Case{0, 5, "0.0"},
             Case{0, 0, "0.0"},
         })
        EXPECT_EQ(c.want, pct_1dp(c.part, c.whole)) << c.part << "/" << c.whole;
}

TEST(Pct1dp, IgnoresTheProcessLocale) {
    // The desktop toolkit sets the locale from the environment; a decimal comma must not leak into the page.
    // The German locale is made for this test alone and found through LOCPATH, so the test runs on every machine
    // with the locales package's sources, not only where someone generated one.
    const testing::TempDir tmp;
    const std::string made = "localedef -i de_DE -f UTF-8 '" + (tmp.path / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(made.c_str()))
        << "localedef could not make de_DE.UTF-8 (the locales package holds its sources; "
           "scripts/install-deps.sh --test installs it)";
    ::setenv("LOCPATH", tmp.path.c_str(), 1);
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    ::unsetenv("LOCPATH");
    ASSERT_NE(nullptr, set);
    const std::string comma = std::localeconv()->decimal_point;
    const std::string got = pct_1dp(1899, 2000);
    std::setlocale(LC_ALL, "C");
    ASSERT_EQ(",", comma) << "the locale made has no decimal comma";
    EXPECT_EQ("95.0", got);
}

TEST(CodePoints, CountPrefixAndPad) {
    const std::string check = "\u2713";  // 3 bytes, 1 code point
    EXPECT_EQ(0u, cp_len(""));
    EXPECT_EQ(3u, cp_len("a" + check + "b"));
    EXPECT_EQ(1u, cp_len("\U0001F535"));
    EXPECT_EQ("a" + check, cp_prefix("a" + check + "b", 2));
    EXPECT_EQ("", cp_prefix("abc", 0));
    EXPECT_EQ("ab", cp_prefix("ab", 5));

    EXPECT_EQ(check + "  ", pad_right(check, 3));
    EXPECT_EQ("  " + check, pad_left(check, 3));
    EXPECT_EQ("toolong", pad_right("toolong", 3));
    EXPECT_EQ("toolong", pad_left("toolong", 3));
    EXPECT_EQ("ab", pad_right("ab", 2));
}

TEST(ConsoleSafe, ReplacesControlCharactersButTabAndBidiOverrides) {
    struct Case {
        std::string in, want;
    };
    for (const Case& c : {
             Case{"\x1b[31mred", "?[31mred"},
             Case{"a\nb\rc", "a?b?c"},
             Case{"a\tb", "a\tb"},
             Case{"del\x7f", "del?"},
             Case{"nel\u0085x", "nel?x"},                   // C1 control
             Case{"nbsp\u00a0\u00e9", "nbsp\u00a0\u00e9"},  // printable Latin-1 stays
             Case{std::string("nul\0x", 5), "nul?x"},
             // Bidirectional controls that make a line read backwards: each of the nine is one '?'.
             Case{"evil\u202Egpj.exe", "evil?gpj.exe"},
             Case{"\u202A\u202B\u202C\u202D\u202E", "?????"},
             Case{"\u2066\u2067\u2068\u2069", "????"},
             // Their neighbours stay: U+2029 (paragraph separator), U+202F (narrow no-break space), U+2065, U+206A.
             Case{"\u2029\u202F\u2065\u206A", "\u2029\u202F\u2065\u206A"},
             Case{"cut\xE2\x80", "cut\xE2\x80"},  // a cut sequence at the end is left to the UTF-8 checks
             Case{"\u05D0\u05D1 abc", "\u05D0\u05D1 abc"},  // right-to-left letters themselves are fine
         })
        EXPECT_EQ(c.want, console_safe(c.in));
}

TEST(SatAdd, HoldsAtTheLimits) {
    EXPECT_EQ(5, sat_add(2, 3));
    EXPECT_EQ(kMax, sat_add(kMax, 1));
    EXPECT_EQ(kMax, sat_add(kMax - 1, kMax));
    EXPECT_EQ(kMin, sat_add(kMin, -1));
    EXPECT_EQ(-1, sat_add(kMax, kMin));
}

}  // namespace
}  // namespace vk
