// Structure of the page template: placeholders, ids, scripts and the embedded icon.
#include "report/assets.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace vk {
namespace {

std::string_view page() { return assets::page_html(); }

std::string base64_decode(std::string_view in) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    auto pos = alphabet.find(c);
    if (pos == std::string_view::npos) return {};
    bits = (bits << 6) | static_cast<unsigned>(pos);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// Position of the next header cell tag (not <thead>) from `from`.
std::size_t next_th(std::string_view html, std::size_t from) {
  for (auto at = html.find("<th", from); at != std::string_view::npos; at = html.find("<th", at + 1))
    if (html[at + 3] == '>' || html[at + 3] == ' ') return at;
  return std::string_view::npos;
}

unsigned be32(std::string_view s, std::size_t at) {
  unsigned v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(PageTemplate, HoldsEveryPlaceholderAndNothingElseInBraces) {
  // Uses per name: the filler gives a name the same value at every use.
  const std::map<std::string, int> expected = {
      {"domain", 3},         {"generated", 2},      {"file_count", 1},      {"record_count", 1},
      {"summary", 1},        {"total_messages", 1}, {"total_pass", 2},      {"total_fail", 2},
      {"total_spf_aln", 1},  {"total_dkim_aln", 1}, {"unique_ips", 1},      {"sender_count", 1},
      {"suspicious_ips", 2}, {"sender_intro", 1},   {"sender_cards", 1},    {"ip_data_json", 1},
      {"journey_html", 1},   {"dns_html", 1},       {"rec_cards", 1},       {"chart_data_json", 1},
      {"csv_data", 1},       {"page_css", 1},       {"status_js", 1},       {"page_js", 1},
      {"impact_html", 1},    {"chart_script", 1},    {"changes_html", 1}};
  std::map<std::string, int> found;
  std::string_view html = page();
  for (auto open = html.find("{{"); open != std::string_view::npos; open = html.find("{{", open + 2)) {
    auto close = html.find("}}", open);
    ASSERT_NE(close, std::string_view::npos) << "unclosed {{ at " << open;
    std::string name(html.substr(open + 2, close - open - 2));
    ASSERT_FALSE(name.empty()) << "empty {{}} at " << open;
    for (char c : name) ASSERT_TRUE((c >= 'a' && c <= 'z') || c == '_') << "bad placeholder {{" << name << "}}";
    ++found[name];
  }
  EXPECT_EQ(found, expected);
}

TEST(PageTemplate, IdsAppearOnceInDocumentOrder) {
  constexpr std::array ids = {
      "themeBtn",      "ragBadge",          "execSummary",    "dmarcChart",      "spfChart",
      "dkimChart",     "orgChart",          "timelineChart",  "ipChart",         "tab-compare",
      "compareFile",   "compareFileName",   "compareResults", "cmpStatsA",       "cmpStatsB",
      "cmpNewSenders", "cmpRemovedSenders", "cmpPassChanges", "tab-senders",     "senderGrid",
      "tab-ips",       "domainTabs",        "filterInput",    "dateFrom",        "dateTo",
      "flagFilter",    "rowCount",          "ipTable",        "tableBody",       "tab-health"};
  std::string_view html = page();
  std::size_t last = 0;
  for (std::string_view id : ids) {
    std::string attr = "id=\"" + std::string(id) + "\"";
    auto at = html.find(attr);
    ASSERT_NE(at, std::string_view::npos) << id;
    EXPECT_EQ(html.find(attr, at + 1), std::string_view::npos) << id << " appears twice";
    EXPECT_GT(at, last) << id << " is out of order";
    last = at;
  }
}

TEST(PageTemplate, StatValuesHoldOnlyTheirPlaceholderInFixedOrder) {
  // The compare view reads the eight tiles by position.
  constexpr std::array values = {"total_messages", "total_pass",   "total_fail", "total_spf_aln",
                                 "total_dkim_aln", "unique_ips", "sender_count", "suspicious_ips"};
  std::string_view html = page();
  std::size_t at = 0;
  for (std::string_view name : values) {
    at = html.find("class=\"stat-value\">", at);
    ASSERT_NE(at, std::string_view::npos) << name;
    at += std::string_view("class=\"stat-value\">").size();
    EXPECT_EQ(html.substr(at, name.size() + 10), "{{" + std::string(name) + "}}</div>");
  }
  EXPECT_EQ(html.find("class=\"stat-value\"", at), std::string_view::npos) << "more than eight tiles";
}

TEST(PageTemplate, HeaderCellsSortByTheirOwnPosition) {
  // sortTable(col) finds its header cell by position among all th elements.
  constexpr std::array<bool, 13> sortable = {true, true,  true,  true, true,  false, false,
                                             false, true, false, false, true, false};
  std::string_view html = page();
  std::size_t at = 0;
  for (std::size_t col = 0; col < sortable.size(); ++col) {
    at = next_th(html, at);
    ASSERT_NE(at, std::string_view::npos) << col;
    auto end = html.find('>', at);
    std::string_view tag = html.substr(at, end - at);
    if (sortable[col])
      EXPECT_EQ(tag, "<th onclick=\"sortTable(" + std::to_string(col) + ")\"");
    else
      EXPECT_EQ(tag, std::string_view("<th"));
    at = end;
  }
  EXPECT_EQ(next_th(html, at), std::string_view::npos) << "more than 13 header cells";
}

TEST(PageTemplate, ScriptsFollowTheFillerContract) {
  std::string_view html = page();
  EXPECT_NE(html.find("<script>\nconst STATUS_NUMBERS = [\"{{suspicious_ips}}\", \"{{total_pass}}\", "
                      "\"{{total_fail}}\"];\n{{status_js}}\n</script>"),
            std::string_view::npos);
  // The status script runs right after the summary box, before the tiles.
  EXPECT_LT(html.find("{{summary}}"), html.find("STATUS_NUMBERS"));
  EXPECT_LT(html.find("STATUS_NUMBERS"), html.find("class=\"stats\""));

  // The Chart.js element is filled in: by default exactly this CDN tag (see ChartScript in page_test.cpp).
  const std::string chart = "{{chart_script}}";
  // The charts' data and the code come first, so the charts are drawn before the IP data, most of a large page,
  // is read; the IP data's script then starts the IP table.
  const std::string main_script =
      "<script>\nconst DATA = JSON.parse({{chart_data_json}});\n{{page_js}}\n</script>\n"
      "<script>\nconst CSV_DATA = {{csv_data}};\nconst IP_DATA = JSON.parse({{ip_data_json}});\nstartIpTable();\n"
      "</script>";
  auto chart_at = html.find(chart);
  ASSERT_NE(chart_at, std::string_view::npos);
  EXPECT_LT(html.find("</footer>"), chart_at);
  // Plain and blocking, right before the main scripts, which end the body.
  EXPECT_EQ(html.substr(chart_at + chart.size()), "\n" + main_script + "\n</body>\n</html>");

  EXPECT_LT(html.find("<style>\n{{page_css}}</style>"), html.find("</head>"));
  EXPECT_TRUE(assets::page_css().starts_with("@import url('https://fonts.googleapis.com/css2?"));
}

TEST(PageTemplate, IncludedFilesCannotCloseTheirElement) {
  // They are inserted verbatim; a closing tag inside would end the element early.
  EXPECT_EQ(assets::page_css().find("</style"), std::string_view::npos);
  EXPECT_EQ(assets::status_js().find("</script"), std::string_view::npos);
  EXPECT_EQ(assets::page_js().find("</script"), std::string_view::npos);
}

TEST(PageTemplate, EndsWithTheClosingTagAndNoLineBreak) {
  EXPECT_TRUE(page().starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_TRUE(page().ends_with("</html>"));
}

TEST(PageTemplate, IconIsA32By32RgbaPng) {
  std::string_view html = page();
  constexpr std::string_view prefix = "<link rel=\"icon\" type=\"image/png\" href=\"data:image/png;base64,";
  auto at = html.find(prefix);
  ASSERT_NE(at, std::string_view::npos);
  at += prefix.size();
  std::string png = base64_decode(html.substr(at, html.find('"', at) - at));
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 32u);                    // width
  EXPECT_EQ(be32(png, 20), 32u);                    // height
  EXPECT_EQ(static_cast<unsigned char>(png[24]), 8);  // bits per channel
  EXPECT_EQ(static_cast<unsigned char>(png[25]), 6);  // colour type RGBA
}

}  // namespace
}  // namespace vk
