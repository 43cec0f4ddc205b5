/*
 * Pins html_escape by exact output: five characters turn into entities and all other text comes
 * back byte for byte.
 */
#include "common/escape.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(HtmlEscape, EscapesTheFiveMarkupCharacters) {
    EXPECT_EQ("", html_escape(""));
    EXPECT_EQ("plain text 1.2.3.4", html_escape("plain text 1.2.3.4"));
    EXPECT_EQ("&amp;&lt;&gt;&quot;&#x27;", html_escape("&<>\"'"));
    EXPECT_EQ("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;", html_escape("</script><script>alert(1)</script>"));
    // Already-escaped text is escaped again, so it shows literally.
    EXPECT_EQ("&amp;amp;", html_escape("&amp;"));
    // UTF-8 sequences of two, three and four bytes pass through, since none of their bytes equals
    // a markup character.
    EXPECT_EQ("M\xC3\xBCnchen \xE2\x80\x94 \xF0\x9F\x8C\x90", html_escape("M\xC3\xBCnchen \xE2\x80\x94 \xF0\x9F\x8C\x90"));
}

}  // namespace
}  // namespace vk
