/*
 * Turns a failing record into lines that say why it failed, tells whether the receiver let it
 * through on purpose, and ranks and shortens counted lists of such lines. fail_reasons sends each
 * SPF result, DKIM result and override through its own line builder and drops repeats.
 * rank_reasons has to run before shown_reasons, which cuts by position and not by count.
 * service_fix picks its advice by the opening words of reason lines, so new wording here has to be
 * matched there.
 */
#include "analysis/reasons.h"

#include <algorithm>
#include <string_view>

#include "analysis/verdict.h"
#include "common/format.h"
#include "common/text.h"

namespace vk {

namespace {

// Comments are free text from the receiver; a long one would swamp the line.
constexpr std::size_t MAX_COMMENT = 80;

// Only an exact "s" reads as strict; any other value, an empty one included, reads as relaxed.
std::string_view mode_name(std::string_view mode) { return mode == "s" ? "strict" : "relaxed"; }

// Keeps the first of equal lines in its place, so the order of the results in the record survives.
void add_unique(std::vector<std::string>& lines, std::string line) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
}

// Concatenates texts and views.
std::string cat(std::initializer_list<std::string_view> parts) {
    // The sizes are summed first so that the text is allocated once.
    std::size_t size = 0;
    for (std::string_view p : parts) size += p.size();
    std::string out;
    out.reserve(size);
    for (std::string_view p : parts) out += p;
    return out;
}

// A record without its report falls back to "r", the relaxed mode that DMARC itself takes as the
// default.
std::string_view aspf_of(const ReportRecord& r) { return r.report ? std::string_view(r.report->aspf) : "r"; }
std::string_view adkim_of(const ReportRecord& r) { return r.report ? std::string_view(r.report->adkim) : "r"; }

std::string spf_line(const SpfAuthResult& a, const ReportRecord& r) {
    if (a.domain.empty()) return cat({"SPF ", a.result, " with no domain given"});
    // The record as a whole failed, so a pass is told as a missing alignment: "SPF passed for
    // bounce.example.net, which does not align with example.com (relaxed)".
    if (a.result == "pass")
        return cat({"SPF passed for ", a.domain, ", which does not align with ", r.header_from, " (",
                    mode_name(aspf_of(r)), ")"});
    return cat({"SPF ", a.result, " for ", a.domain});
}

std::string dkim_line(const DkimAuthResult& a, const ReportRecord& r) {
    const std::string selector = a.selector.empty() ? std::string() : cat({" (selector ", a.selector, ")"});
    const std::string signer = a.domain.empty() ? std::string("no domain given") : cat({"d=", a.domain});
    // A pass that names no signing domain has nothing to compare with the From domain, so it falls
    // to the plain wording below.
    if (a.result == "pass" && !a.domain.empty())
        return cat({"DKIM passed for ", signer, selector, ", which does not align with ", r.header_from, " (",
                    mode_name(adkim_of(r)), ")"});
    return cat({"DKIM ", a.result, " for ", signer, selector});
}

std::string override_line(const PolicyOverride& o, const ReportRecord& r) {
    std::string line = cat({"Receiver applied ", r.disposition, ": ", o.type.empty() ? "unspecified" : o.type});
    if (!o.comment.empty()) {
        line += " (";
        line += cp_prefix(o.comment, MAX_COMMENT);
        // The ellipsis marks a comment that was really cut; one of exactly 80 is shown whole and
        // without it.
        if (cp_len(o.comment) > MAX_COMMENT) line += "\u2026";
        line += ")";
    }
    return line;
}

}  // namespace

std::vector<std::string> fail_reasons(const ReportRecord& r) {
    std::vector<std::string> lines;
    if (dmarc_pass(r)) return lines;
    if (r.spf_details.empty()) lines.emplace_back("No SPF result");
    for (const SpfAuthResult& a : r.spf_details) add_unique(lines, spf_line(a, r));
    if (r.dkim_details.empty()) lines.emplace_back("No DKIM signature");
    for (const DkimAuthResult& a : r.dkim_details) add_unique(lines, dkim_line(a, r));
    for (const PolicyOverride& o : r.overrides) add_unique(lines, override_line(o, r));
    return lines;
}

bool let_through(const ReportRecord& r) {
    if (dmarc_pass(r)) return false;
    const std::string disposition = lower_ascii(r.disposition);
    // A message sent to spam or refused was not let through, whatever override came with it. Any
    // other disposition, an empty one included, goes on to the overrides.
    if (disposition == "quarantine" || disposition == "reject") return false;
    // sampled_out only reflects pct= below 100, and "other" says nothing: full enforcement would hit both.
    // Receivers write the types in their own letter case, as they do the disposition.
    return std::any_of(r.overrides.begin(), r.overrides.end(), [](const PolicyOverride& o) {
        // One override of these types is enough, and a record without overrides gives false.
        const std::string type = lower_ascii(o.type);
        return type == "forwarded" || type == "trusted_forwarder" || type == "mailing_list" || type == "local_policy";
    });
}

void rank_reasons(ReasonCounts& reasons) {
    std::stable_sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

ShownReasons shown_reasons(const ReasonCounts& ranked) {
    // 20 lines are shown whole; 21 become 19 and an "Other reasons" line that sums the last two,
    // so the total stays at 20. The result holds views of `ranked`, which must outlive it.
    if (ranked.size() <= MAX_REASON_LINES) return {ranked};
    ShownReasons shown{std::span(ranked).first(MAX_REASON_LINES - 1), true};
    for (std::size_t i = MAX_REASON_LINES - 1; i < ranked.size(); ++i)
        shown.other_count = sat_add(shown.other_count, ranked[i].second);
    return shown;
}

}  // namespace vk
