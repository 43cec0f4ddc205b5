/*
 * Builds one table row per domain, then puts the rows, their count, the time stamp and the style
 * sheet into the embedded index template.
 */
#include "report/domain_index.h"

#include "common/escape.h"
#include "common/format.h"
#include "common/text.h"
#include "report/assets.h"
#include "report/fill.h"

namespace vk {

std::string domain_index_html(std::span<const DomainIndexRow> rows, std::string_view generated) {
    std::string lines;
    for (const DomainIndexRow& r : rows) {
        lines += "<tr><td><a href=\"";
        // The file name is encoded for the URL first and escaped for the attribute second; the
        // other way round, the "&" of an escape would itself be percent-encoded.
        append_html_escaped(lines, percent_encode(r.file, "-._~"));
        lines += "\">";
        append_html_escaped(lines, r.domain);
        lines += "</a></td><td class=\"n\">" + group_thousands(r.messages) + "</td><td class=\"n\">" +
                 pct_1dp(r.pass, r.messages) + "%</td><td>";
        append_html_escaped(lines, r.policy);
        // The class follows the verdict's opening word, so rewording a verdict in the code that
        // writes it can change the class here.
        lines += std::string("</td><td class=\"") + (r.verdict.starts_with("Ready") || r.verdict.starts_with("Enforced") ? "ok" : "no") + "\">";
        append_html_escaped(lines, r.verdict);
        lines += "</td></tr>\n";
    }
    // The style sheet stands inside one line of the head: its file's last line break is not part of it.
    std::string_view css = assets::index_css();
    if (css.ends_with('\n')) css.remove_suffix(1);
    std::string stamp;
    // fill_template inserts values as they stand, so the stamp and the rows must be escaped before
    // they reach it.
    append_html_escaped(stamp, generated);
    return fill_template(assets::index_html(),
                         {{"domain_count", std::to_string(rows.size())}, {"generated", stamp}, {"domain_rows", lines}},
                         {{"index_css", std::string(css)}});
}

}  // namespace vk
