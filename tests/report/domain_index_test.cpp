// The index of the per-domain pages: its rows, links and verdict colours, escaped, in one fixed document.
#include "report/domain_index.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vk {
namespace {

TEST(DomainIndex, WholeDocumentWithEscapedRowsInTheirOrder) {
    // Each row is domain, file name, policy, verdict, messages and passes. The first name already
    // holds entities and gets escaped once more, so callers must pass raw text.
    const std::vector<DomainIndexRow> rows = {
        {"b&lt;x&gt;.example", "b_x_.example.html", "reject", "Ready for p=reject \u2014 3 msgs stopped", 12345, 12000},
        {"a.example", "a b#.html", "<none>", "Not ready for p=reject \u2014 \"x\"", 0, 0},
    };
    // 12000 of 12345 is 97.205, shown as 97.2%, and no messages show 0.0%. In the link the space
    // and # of the file name become %20 and %23, since a bare # would start a fragment.
    const std::string want =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>VelmoraKIST \u2014 DMARC by domain</title><style>"
        "body{font-family:system-ui,sans-serif;margin:2rem;color:#1b1f24}table{border-collapse:collapse;width:100%}"
        "th,td{padding:.45rem .6rem;border-bottom:1px solid #d8dee4;text-align:left;vertical-align:top}"
        "td.n{text-align:right;font-variant-numeric:tabular-nums}th{background:#f3f5f7}"
        ".ok{color:#1a7f37}.no{color:#b35900}</style></head><body>\n<h1>DMARC by domain</h1>\n"
        "<p>2 domain(s) \u00b7 generated 2027-01-04 03:00 &lt;UTC&gt;</p>\n"
        "<table><thead><tr><th>Domain</th><th>Messages</th><th>DMARC pass</th><th>Policy</th>"
        "<th>Policy impact</th></tr></thead><tbody>\n"
        "<tr><td><a href=\"b_x_.example.html\">b&amp;lt;x&amp;gt;.example</a></td><td class=\"n\">12,345</td>"
        "<td class=\"n\">97.2%</td><td>reject</td><td class=\"ok\">Ready for p=reject \u2014 3 msgs stopped</td></tr>\n"
        "<tr><td><a href=\"a%20b%23.html\">a.example</a></td><td class=\"n\">0</td><td class=\"n\">0.0%</td>"
        "<td>&lt;none&gt;</td><td class=\"no\">Not ready for p=reject \u2014 &quot;x&quot;</td></tr>\n"
        "</tbody></table>\n</body></html>\n";
    // Compares the whole text, so a change to the styles or the markup has to be made in the
    // expected document as well.
    EXPECT_EQ(want, domain_index_html(rows, "2027-01-04 03:00 <UTC>"));
}

// Green only for what needs no work: ready, or already enforcing; senders nobody could name are not.
TEST(DomainIndex, VerdictColours) {
    // "Not ready for p=reject" repeats the words of "Ready for p=reject" but for the capital, so
    // the choice of colour has to respect the start of the verdict or its case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ready for p=reject \u2014 nothing stopped", "ok"},
        {"Enforced (p=reject) \u2014 3 msgs stopped", "ok"},
        {"Not ready for p=reject \u2014 3 msgs stopped", "no"},
        {"Not known: 3 messages from senders that could not be identified (lookups failed)", "no"},
    };
    for (const auto& [verdict, cls] : cases) {
        const std::vector<DomainIndexRow> rows = {{"a.example", "a.example.html", "none", verdict, 3, 0}};
        // The verdicts are joined in raw, which works because none of them holds a character that
        // gets escaped.
        EXPECT_NE(std::string::npos, domain_index_html(rows, "now").find("<td class=\"" + cls + "\">" + verdict))
            << verdict;
    }
}

TEST(DomainIndex, NoDomainsIsAnEmptyTable) {
    const std::string html = domain_index_html({}, "now");
    EXPECT_NE(std::string::npos, html.find("<p>0 domain(s) \u00b7 generated now</p>"));
    EXPECT_NE(std::string::npos, html.find("<tbody>\n</tbody>"));
    // No double opening brace may be left in the finished page.
    EXPECT_EQ(std::string::npos, html.find("{{"));
}

}  // namespace
}  // namespace vk
