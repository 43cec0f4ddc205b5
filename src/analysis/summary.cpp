/*
 * Builds the summary paragraph as an HTML fragment from the aggregate's totals and the sender
 * groups. Percentages, period and group counts are worked out first. Sentences are then collected
 * in reading order, some only when their count is above zero, and joined at the end.
 */
#include "analysis/summary.h"

#include <charconv>
#include <string>
#include <vector>

#include "common/escape.h"
#include "common/format.h"

namespace vk {

namespace {

// The verdict compares the printed one-decimal value, so 94.95 that prints as 95.0 counts as 95.0.
double printed_value(const std::string& pct) {
    // Starting from 0.0 matters: from_chars leaves `v` untouched when the text does not begin with
    // a number. It also ignores the locale, so the decimal point is read the same everywhere.
    double v = 0.0;
    std::from_chars(pct.data(), pct.data() + pct.size(), v);
    return v;
}

}  // namespace

// Ends without a full stop so that the text can stand alone; build_summary adds one.
std::string undated_line(std::size_t undated) {
    return std::to_string(undated) + " report(s) without a date range are dated 1970-01-01";
}

std::string build_summary(const AggregateResult& agg, std::string_view domain,
                          std::span<const SenderGroup> sender_groups, std::size_t undated) {
    const Totals& t = agg.totals;
    // Returns before any percentage is taken of a zero total. The note on undated reports is not
    // given in this case either.
    if (t.messages == 0) return "No messages found in the selected reports.";

    const std::string pass_pct = pct_1dp(t.pass, t.messages);
    const std::string spf_pct = pct_1dp(t.spf_aligned, t.messages);
    const std::string dkim_pct = pct_1dp(t.dkim_aligned, t.messages);

    std::string period;
    // Relies on the timeline being ordered by day, so that its first and last keys bound the
    // period. A single day is shown alone, without "to".
    if (!agg.timeline.empty()) {
        period = agg.timeline.begin()->first;
        if (agg.timeline.size() > 1) period += " to " + std::prev(agg.timeline.end())->first;
    }
    const std::string domain_str =
        domain == "all domains" ? std::string("all domains") : "<strong>" + html_escape(domain) + "</strong>";

    // Holds pointers into `sender_groups`, which stay valid because the span's groups are not
    // changed here.
    std::vector<const SenderGroup*> named;
    std::size_t unidentified = 0;
    std::size_t suspicious = 0;
    for (const SenderGroup& g : sender_groups) {
        if (g.category == "unknown")
            ++unidentified;
        else
            named.push_back(&g);
        // Counted apart from the naming above, so a flagged group also appears among the named or
        // the unidentified ones.
        if (!g.flags.empty()) ++suspicious;
    }

    std::vector<std::string> sentences;
    sentences.push_back("Reports covering <strong>" + period + "</strong> were analysed. A total of <strong>" +
                        group_thousands(t.messages) + " messages</strong> were observed across <strong>" +
                        std::to_string(agg.by_ip.size()) + " sending IP addresses</strong> for " + domain_str + ".");
    if (undated > 0) sentences.push_back(undated_line(undated) + ".");

    const std::string rates = "SPF alignment was " + spf_pct + "% and DKIM alignment was " + dkim_pct + "%.";
    // Printed values of 95.0 and up are called excellent, with no count of failures. From 80.0 to
    // 94.9 the failures are stated plainly, and below 80.0 the text asks for an investigation.
    const double pass_value = printed_value(pass_pct);
    if (pass_value >= 95.0)
        sentences.push_back("<strong>" + pass_pct + "%</strong> of messages passed DMARC \u2014 an excellent result. " +
                            rates);
    else if (pass_value >= 80.0)
        sentences.push_back("<strong>" + pass_pct + "%</strong> of messages passed DMARC. " + group_thousands(t.fail) +
                            " messages failed. " + rates);
    else
        sentences.push_back("<strong>" + pass_pct + "%</strong> of messages passed DMARC \u2014 <strong>" +
                            group_thousands(t.fail) + " messages failed</strong>. This should be investigated. " +
                            rates);

    if (!named.empty()) {
        std::string names;
        // Takes the first three in the order given, which are the largest senders when the groups
        // come sorted by messages. Five named groups read "A, B, C and 2 others".
        for (std::size_t i = 0; i < named.size() && i < 3; ++i) {
            if (i > 0) names += ", ";
            names += named[i]->name;
        }
        if (named.size() > 3) names += " and " + std::to_string(named.size() - 3) + " others";
        sentences.push_back("<strong>" + std::to_string(named.size()) +
                            "</strong> sending service(s) were identified by name (" + names + ").");
    }
    if (unidentified > 0)
        sentences.push_back(
            "<strong>" + std::to_string(unidentified) +
            "</strong> sender group(s) could not be identified \u2014 these appear as Unknown and should "
            "be investigated.");
    if (suspicious > 0)
        sentences.push_back(
            "<strong style='color:var(--red)'>" + std::to_string(suspicious) +
            " sender group(s) were flagged as suspicious</strong> \u2014 see the Senders tab for details.");

    std::string out;
    for (const std::string& s : sentences) {
        // No sentence is empty, so `out` is empty only before the first one and no leading space
        // appears.
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

}  // namespace vk
