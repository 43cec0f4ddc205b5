/*
 * Sends one change record, with markup and control characters in its texts, through the HTML
 * section, the console line, the JSON array and the webhook document. Each form is expected to
 * treat the same text in its own way: entities in HTML and in the webhook's chat text, a question
 * mark for the escape byte on the console, and the original strings in parsed JSON. The tests
 * share nothing but the record builder, so they can run in any order.
 */
#include "report/changes_out.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace vk {
namespace {

// The text holds HTML tags, a token of chat markup and the terminal sequence that clears a screen.
// Tests repeat its expected form in full, so a change here must be carried into their literals.
Change hostile() {
    Change c{ChangeKind::new_source, "ex<a>mple.com", "2024-03-29",
             "New source for ex<a>mple.com: <script>alert(1)</script> & <!channel> (1 IP)\x1b[2J", {}};
    // The types are spelled out so that the text is not passed as a char pointer, nor the count as
    // a plain int.
    c.figures = {{"sender", std::string("<b>Evil</b>")},
                 {"ips", std::vector<std::string>{"192.0.2.1", "192.0.2.2"}},
                 {"messages", std::int64_t{1234}},
                 {"pass_rate", 12.5}};
    return c;
}

TEST(ChangesOut, PageSectionEscapesEveryText) {
    const std::vector<Change> changes{hostile()};
    const std::string html = changes_html(changes);
    // Looks for whole tags rather than for '<', because the section's own markup contains that
    // character.
    EXPECT_EQ(std::string::npos, html.find("<script>"));
    EXPECT_EQ(std::string::npos, html.find("<b>"));
    EXPECT_EQ(std::string::npos, html.find("<a>"));
    EXPECT_NE(std::string::npos, html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &lt;!channel&gt;"));
    EXPECT_NE(std::string::npos, html.find("data-kind=\"new_source\""));
    EXPECT_NE(std::string::npos, html.find("New source \u00b7 ex&lt;a&gt;mple.com \u00b7 2024-03-29"));
    // Figures become labels and display text: pass_rate loses its underscore, 1234 gains a
    // separator and list items are joined by commas.
    EXPECT_NE(std::string::npos,
              html.find("sender: &lt;b&gt;Evil&lt;/b&gt; \u00b7 ips: 192.0.2.1, 192.0.2.2 \u00b7 messages: 1,234 "
                        "\u00b7 pass rate: 12.5"));
    EXPECT_NE(std::string::npos, html.find("<div class=\"section-title\">Changes</div>"));
}

TEST(ChangesOut, PageSaysWhenNothingChanged) {
    const std::string html = changes_html({});
    EXPECT_NE(std::string::npos, html.find("Nothing changed"));
    EXPECT_EQ(std::string::npos, html.find("change-card"));
}

TEST(ChangesOut, ConsoleLineCannotForgeLines) {
    // Angle brackets stay, as they mean nothing to a terminal. The escape byte turns into '?',
    // which leaves "[2J" as ordinary text.
    EXPECT_EQ("  \u2691  New source for ex<a>mple.com: <script>alert(1)</script> & <!channel> (1 IP)?[2J",
              change_line(hostile()));
}

TEST(ChangesOut, JsonMembersAndFigureTypes) {
    const std::vector<Change> changes{hostile()};
    const auto doc = nlohmann::json::parse(to_json(changes_json(changes)));
    ASSERT_EQ(1u, doc.size());
    EXPECT_EQ("new_source", doc[0]["kind"]);
    EXPECT_EQ("ex<a>mple.com", doc[0]["domain"]);
    EXPECT_EQ("2024-03-29", doc[0]["day"]);
    EXPECT_EQ(1234, doc[0]["figures"]["messages"]);
    EXPECT_DOUBLE_EQ(12.5, doc[0]["figures"]["pass_rate"].get<double>());
    EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.2"}), doc[0]["figures"]["ips"]);
    std::vector<std::string> keys;
    // Member order is read from the ordered value, since nlohmann::json sorts its keys and doc
    // would list them alphabetically. Copying the element also keeps it alive through the loop.
    const nlohmann::ordered_json members = changes_json(changes)[0];
    for (const auto& [k, v] : members.items()) keys.push_back(k);
    EXPECT_EQ((std::vector<std::string>{"kind", "domain", "day", "text", "figures"}), keys);
}

TEST(ChangesOut, WebhookTextIsPlainForChats) {
    const std::vector<Change> changes{hostile(), hostile()};
    const auto doc = nlohmann::json::parse(webhook_document(changes, "all domains"));
    EXPECT_EQ("VelmoraKIST: 2 changes for all domains\n\u2022 New source for ex&lt;a&gt;mple.com: "
              "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &lt;!channel&gt; (1 IP)?[2J\n\u2022 New source for "
              "ex&lt;a&gt;mple.com: &lt;script&gt;alert(1)&lt;/script&gt; &amp; &lt;!channel&gt; (1 IP)?[2J",
              doc["text"]);
    EXPECT_EQ(2u, doc["changes"].size());
    // With 23 changes the text lists 20 and ends in "and 3 more", while the changes array still
    // carries all 23.
    std::vector<Change> many(23, hostile());
    const auto long_doc = nlohmann::json::parse(webhook_document(many, "x"));
    const std::string long_text = long_doc["text"];
    EXPECT_TRUE(long_text.ends_with("\n\u2026 and 3 more")) << long_text;
    EXPECT_EQ(23u, long_doc["changes"].size());
    // The raw document never holds a character that ends an HTML or chat markup context.
    const std::string raw = webhook_document(changes, "x");
    // Searches the bytes before parsing, because a parser turns JSON escapes back into the
    // characters they stand for.
    EXPECT_EQ(std::string::npos, raw.find('<'));
}

}  // namespace
}  // namespace vk
