#include "common/json.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

using nlohmann::ordered_json;

TEST(JsonWriter, SeparatorsAndOrder) {
    ordered_json j;
    j["b"] = 1;
    j["a"] = {{"x", -5}, {"y", "t"}};
    j["list"] = {1, 2, 3};
    j["empty_list"] = ordered_json::array();
    j["empty_obj"] = ordered_json::object();
    j["flags"] = {true, false, nullptr};
    j["big"] = 9007199254740993LL;
    EXPECT_EQ(R"({"b": 1, "a": {"x": -5, "y": "t"}, "list": [1, 2, 3], "empty_list": [], "empty_obj": {}, )"
              R"("flags": [true, false, null], "big": 9007199254740993})",
              to_json(j));
}

TEST(JsonWriter, StringEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"</script>", R"("\u003c/script\u003e")"},
        {"a&b", R"("a\u0026b")"},
        {"\xC3\xA9", R"("\u00e9")"},                       // é
        {"\xE2\x80\x93", R"("\u2013")"},                   // en dash
        {"\xE2\x80\xA8", R"("\u2028")"},                   // line separator, not valid raw in older JS
        {"\xF0\x9F\x8C\x90", R"("\ud83c\udf10")"},         // U+1F310, a surrogate pair
        {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},         // U+10FFFF
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(want, json_string(in)) << in;
    EXPECT_EQ(R"({"\u003ckey\u003e": "v"})", to_json(ordered_json{{"<key>", "v"}}));
}

// Report texts are not guaranteed UTF-8; bad bytes become U+FFFD and the characters around them survive.
TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\xFF" "b", R"("a\ufffdb")"},                 // byte never valid in UTF-8
        {"\x80", R"("\ufffd")"},                        // stray continuation byte
        {"\xC3", R"("\ufffd")"},                        // truncated at the end
        {"\xC3" "A", R"("\ufffdA")"},                   // truncated before ASCII: the A survives
        {"\xC0\xAF", R"("\ufffd\ufffd")"},              // overlong '/'
        {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},    // overlong three-byte form
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},    // encoded surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xE2\x80<", R"("\ufffd\u003c")"},             // the markup character after a cut sequence is still escaped
        {"\xF0\x9F\x8C", R"("\ufffd")"},                // four-byte sequence cut short: one replacement
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(want, json_string(in));
    // The writer's output is valid JSON that reads back with the replacements.
    ordered_json j = {{"k\xFF", "v\xC3"}};
    EXPECT_EQ(ordered_json::parse(to_json(j)), (ordered_json{{"k\xEF\xBF\xBD", "v\xEF\xBF\xBD"}}));
}

TEST(JsonWriter, ReadsBackAsTheSameValue) {
    ordered_json j = {{"name", "Caf\xC3\xA9 <&> \"\xF0\x9F\x94\xB4\""}, {"n", 0}, {"list", {"a", "\n"}}};
    const std::string text = to_json(j);
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
    EXPECT_EQ(j, ordered_json::parse(text));
}

}  // namespace
}  // namespace vk
