// ClickHouse's RowBinary answers as the store reads them: what a node writes reads back, and an answer cut short,
// malformed or claiming more than it holds is one error, never a guess or an allocation it asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "store/clickhouse_rows.h"

namespace vk::ch {
namespace {

TEST(ClickHouseRows, ReadBackWhatIsWritten) {
    std::string rows;
    put_str(rows, "");
    put_str(rows, std::string(300, 'x'));  // a length of two varint bytes
    put_int<std::uint8_t>(rows, 2);
    put_int<std::int64_t>(rows, -5);
    put_key(rows, "org", "id", "digest");
    RowReader r{std::string_view(rows)};
    EXPECT_EQ("", r.str());
    EXPECT_EQ(std::string(300, 'x'), r.str());
    EXPECT_EQ(2, r.num<std::uint8_t>());
    EXPECT_EQ(-5, r.num<std::int64_t>());
    for (const char* field : {"org", "id", "digest"}) EXPECT_EQ(field, r.str());
    EXPECT_TRUE(r.done());
}

TEST(ClickHouseRows, AnswersThatDoNotHoldWhatTheyClaimAreErrors) {
    struct Case {
        const char* name;
        std::string answer;
        int read;  // 0 a String, 1 an array's length, 2 a UInt64
        const char* error;
    };
    const Case cases[] = {
        {"no bytes", "", 0, "cut short"},
        {"a length cut off", "\x85", 0, "cut short"},
        {"a text shorter than its length", std::string("\x05", 1) + "abc", 0, "cut short"},
        {"a length of eleven bytes", std::string(10, '\x80') + '\x01', 0, "malformed"},
        // Each text takes a byte at least: two to the sixtieth of them cannot follow in four bytes.
        {"an array longer than the answer", std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x10", 9) + "abcd", 1,
         "cut short"},
        {"a number cut off", "1234567", 2, "cut short"},
    };
    for (const Case& c : cases) {
        RowReader r{std::string_view(c.answer)};
        try {
            if (c.read == 0) r.str();
            if (c.read == 1) r.count();
            if (c.read == 2) r.num<std::uint64_t>();
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string("the server's answer ") + (c.error[0] == 'c' ? "was " : "is ") + c.error, e.what())
                << c.name;
        }
    }
    RowReader fits(std::string_view("\x02" "ab", 3));
    EXPECT_EQ(2u, fits.count());
}

}  // namespace
}  // namespace vk::ch
