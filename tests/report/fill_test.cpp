/*
 * Checks that a page template is filled in one pass: a name in double braces is replaced by its
 * value, or by an include whose own placeholders are filled from the values. Inserted values are
 * not scanned again, so braces in report data cannot pull in other values. An unknown name, a
 * missing value or an entry in the wrong map throws std::logic_error instead of leaving a gap in
 * the page.
 */
#include "report/fill.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(FillTemplate, ReplacesEveryPlaceholderOnce) {
    const PageValues values = {{"domain", "x.example"}, {"generated", "now"}};
    // A colon, space or capital letter between the braces leaves the text alone. With three braces
    // on each side the inner two match and the outer ones stay, so "{{{domain}}}" gives
    // "{x.example}".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"no placeholders", "no placeholders"},
        {"<title>{{domain}}</title>{{generated}}", "<title>x.example</title>now"},
        {"{{domain}}{{domain}} and {{domain}}", "x.examplex.example and x.example"},
        // Braces of style sheets and scripts are not placeholders.
        {"a{{color:red}} b{ {domain} } {{ domain }} {{}} {{Domain}} {{domain}", "a{{color:red}} b{ {domain} } {{ domain }} {{}} {{Domain}} {{domain}"},
        {"{{{domain}}}", "{x.example}"},
        {"{{{{domain}}}}", "{{x.example}}"},
        {"}}{{domain}}{{", "}}x.example{{"},
    };
    for (const auto& [tmpl, want] : cases) EXPECT_EQ(want, fill_template(tmpl, values)) << tmpl;
}

TEST(FillTemplate, InsertedValuesAreNeverRescanned) {
    const PageValues values = {{"domain", "{{generated}}"}, {"generated", "{{"}, {"summary", "}}{{bogus}}"}};
    // The value of generated is "{{", and the template goes on with "domain}}". Together they
    // spell a placeholder in the output, which must stay unfilled.
    EXPECT_EQ("{{generated}}|{{domain}}|}}{{bogus}}", fill_template("{{domain}}|{{generated}}domain}}|{{summary}}", values));
}

TEST(FillTemplate, IncludesAreFilledButTheirValuesAreNot) {
    // Nests one level deep: page_js is filled with csv_data, whose text names page_js again and
    // must come out as written.
    const PageValues values = {{"csv_data", "\"{{page_js}}\""}, {"total_pass", "1,234"}};
    const PageValues includes = {{"page_js", "const CSV_DATA = {{csv_data}};"},
                                 {"status_js", "const N = [\"{{total_pass}}\"]; if (a) {{b();}}"}};
    EXPECT_EQ("<script>const N = [\"1,234\"]; if (a) {{b();}}</script><script>const CSV_DATA = \"{{page_js}}\";</script>",
              fill_template("<script>{{status_js}}</script><script>{{page_js}}</script>", values, includes));
}

TEST(FillTemplate, ProgrammingErrorsThrow) {
    const PageValues values = {{"domain", "x"}};
    EXPECT_THROW(fill_template("{{bogus}}", values), std::logic_error);         // unknown name
    EXPECT_THROW(fill_template("{{domain}} {{summary}}", values), std::logic_error);  // known name, no value
    EXPECT_THROW(fill_template("{{page_css}}", values), std::logic_error);      // include not supplied
    // The template has no placeholders here, so the names in both maps are checked even when
    // nothing is filled in.
    EXPECT_THROW(fill_template("x", {{"bogus", "v"}}), std::logic_error);       // value for no placeholder
    EXPECT_THROW(fill_template("x", values, {{"domain", "v"}}), std::logic_error);  // value name as include
    // An include cannot include again.
    EXPECT_THROW(fill_template("{{page_js}}", values, {{"page_js", "{{page_css}}"}, {"page_css", ""}}), std::logic_error);
}

}  // namespace
}  // namespace vk
