/*
 * Splits a DMARC record into tags, gives each a meaning and a note, and decides from those notes
 * whether receivers would apply the record. check_dmarc_records picks the single DMARC record out
 * of the TXT answers and hands it to parse_dmarc_record; report_addresses then reads mailboxes
 * from the resulting tags. An empty note on p= or rua= counts as "valid" in that decision, so the
 * notes are more than display text. `external` is left false here: the caller has to set it before
 * look_up_report_authorisations, which queries external addresses only.
 */
#include "enrich/dmarc_record.h"

#include <algorithm>
#include <array>

#include "common/format.h"
#include "common/text.h"
#include "enrich/resolver.h"

namespace vk {

namespace {

// A record is a few hundred bytes; past this it is refused before it is read.
constexpr std::size_t MAX_RECORD_TEXT = 8192;
// Duplicates are found by scanning the tags kept so far, so this cap also bounds that work.
constexpr std::size_t MAX_TAGS = 64;

std::string shown(std::string_view s) { return std::string(cp_prefix(s, 60)) + (s.size() > 60 ? "\u2026" : ""); }

// Only `value` is lowered, so `words` must be given in lower case: "REJECT" matches "reject".
bool one_of(std::string_view value, std::initializer_list<std::string_view> words) {
    const std::string v = lower_ascii(value);
    return std::find(words.begin(), words.end(), v) != words.end();
}

// Digits only: an empty text, a sign or a space is refused, while leading zeros pass, so "007" is
// 7. The length is checked before any arithmetic.
bool is_number_upto(std::string_view v, long max) {
    if (v.empty() || v.size() > 10) return false;
    long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n <= max;
}

// The addresses of a rua= or ruf= value; `bad` gets the first entry that is not a mailto: address.
std::vector<std::string> mailto_addresses(std::string_view value, std::string& bad) {
    std::vector<std::string> out;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string_view uri = trim_folding_space(value.substr(0, comma));
        // Without a comma the substr above took the whole rest, and the empty view set here ends
        // the loop.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (uri.empty()) continue;
        std::string_view addr = uri;
        if (lower_ascii(addr.substr(0, 7)) != "mailto:") {
            // A bad entry does not stop the reading: the good addresses around it are still
            // returned, and `bad` keeps the first one only.
            if (bad.empty()) bad = std::string(uri);
            continue;
        }
        addr.remove_prefix(7);
        addr = addr.substr(0, addr.find('!'));  // a size limit ("!10m") follows the address
        const std::size_t at = addr.rfind('@');
        // Both sides of the last '@' must hold text. report_addresses relies on this when it cuts
        // the domain out without checking again.
        if (at == std::string_view::npos || at == 0 || at + 1 == addr.size()) {
            if (bad.empty()) bad = std::string(uri);
            continue;
        }
        out.emplace_back(addr);
    }
    return out;
}

struct Known {
    std::string_view name;
    std::string_view meaning;
    bool historic;
};
// Keep the size equal to the number of rows: spare entries would have empty names, and an item
// such as "=x", whose name is empty, would match one.
constexpr std::array<Known, 14> KNOWN = {{
    {"v", "version", false},
    {"p", "policy for the domain", false},
    {"sp", "policy for its subdomains", false},
    {"np", "policy for subdomains that do not exist", false},
    {"psd", "whether the domain is a public suffix", false},
    {"t", "testing: receivers apply the policy one step less strictly", false},
    {"adkim", "DKIM alignment (r relaxed, s strict)", false},
    {"aspf", "SPF alignment (r relaxed, s strict)", false},
    {"rua", "where aggregate reports go", false},
    {"ruf", "where failure reports go", false},
    {"fo", "when failure reports are sent", false},
    {"pct", "share of failing mail the policy applies to", true},
    {"rf", "failure report format", true},
    {"ri", "seconds between aggregate reports", true},
}};

// The note on a known tag's value, empty when the value is one receivers accept.
std::string value_note(const std::string& name, std::string_view value) {
    if (name == "p" || name == "sp" || name == "np")
        return one_of(value, {"none", "quarantine", "reject"}) ? "" : "not none, quarantine or reject";
    if (name == "psd") return one_of(value, {"y", "n", "u"}) ? "" : "not y, n or u";
    if (name == "t") return one_of(value, {"y", "n"}) ? "" : "not y or n";
    if (name == "adkim" || name == "aspf") return one_of(value, {"r", "s"}) ? "" : "not r or s";
    if (name == "fo") {
        // Ends when nothing is left, so "1:" passes, while "1::s" is noted for its empty middle
        // entry.
        for (std::string_view rest = value; !rest.empty();) {
            const std::size_t colon = rest.find(':');
            if (!one_of(trim_folding_space(rest.substr(0, colon)), {"0", "1", "d", "s"})) return "not a list of 0, 1, d and s";
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        return "";
    }
    if (name == "rua" || name == "ruf") {
        std::string bad;
        const std::vector<std::string> addrs = mailto_addresses(value, bad);
        // One bad entry marks the whole tag, even beside good addresses. "No address" remains for
        // a value that is empty or just commas.
        if (!bad.empty()) return "not a mailto: address: " + shown(bad);
        return addrs.empty() ? "no address" : "";
    }
    return "";
}

}  // namespace

// Each early return leaves `usable` false and keeps the tags read so far, so a broken record can
// still be listed up to the fault.
DmarcRecordCheck parse_dmarc_record(std::string_view record) {
    DmarcRecordCheck c;
    c.found = true;
    c.record = std::string(record.substr(0, MAX_RECORD_TEXT));
    if (record.size() > MAX_RECORD_TEXT) {
        c.problem = "the record is over " + std::to_string(MAX_RECORD_TEXT) + " bytes";
        return c;
    }
    std::string_view rest = record;
    bool first = true;
    while (!rest.empty()) {
        const std::size_t semi = rest.find(';');
        const std::string_view item = trim_folding_space(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        // A closing semicolon or a doubled one leaves an empty item, which is no error.
        if (item.empty()) continue;
        // The first '=' splits the item, so the value may hold more of them: "x=a=b" has the value
        // "a=b".
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            c.problem = "syntax error: \"" + shown(item) + "\" is not tag=value";
            return c;
        }
        DmarcTag tag;
        tag.name = lower_ascii(trim_folding_space(item.substr(0, eq)));
        tag.value = std::string(trim_folding_space(item.substr(eq + 1)));
        // The name was lowered but the value was not, so "V=DMARC1" passes and "v=dmarc1" does
        // not. The exact comparison also refuses "v=DMARC10", which the prefix test in
        // check_dmarc_records lets through.
        if (first && (tag.name != "v" || tag.value != "DMARC1")) {
            c.problem = "it does not start with v=DMARC1";
            return c;
        }
        first = false;
        if (std::any_of(c.tags.begin(), c.tags.end(), [&](const DmarcTag& t) { return t.name == tag.name; })) {
            c.problem = "syntax error: the tag " + shown(tag.name) + "= appears twice";
            return c;
        }
        // Tested before the tag is added, so 64 tags are accepted and the 65th ends the reading.
        if (c.tags.size() >= MAX_TAGS) {
            c.problem = "over " + std::to_string(MAX_TAGS) + " tags";
            return c;
        }
        const auto known = std::find_if(KNOWN.begin(), KNOWN.end(), [&](const Known& k) { return k.name == tag.name; });
        if (known != KNOWN.end()) {
            tag.meaning = known->meaning;
            tag.historic = known->historic;
        } else {
            tag.meaning = "unknown tag";
            tag.note = "receivers ignore it";
        }
        if (tag.historic) {
            // This takes the place of value_note for historic tags; pct=150 gets both parts of the
            // note.
            tag.note = "historic: no longer part of DMARC, and receivers that follow today's rules ignore it";
            if (tag.name == "pct" && !is_number_upto(tag.value, 100)) tag.note += "; not a number from 0 to 100";
        } else if (known != KNOWN.end()) {
            tag.note = value_note(tag.name, tag.value);
        }
        c.tags.push_back(std::move(tag));
    }
    // Still true when no item was read at all, as for an empty record or ";;".
    if (first) {
        c.problem = "it does not start with v=DMARC1";
        return c;
    }
    // The pointers returned point into c.tags, so no tag may be added after this.
    auto find = [&c](std::string_view name) -> const DmarcTag* {
        for (const DmarcTag& t : c.tags)
            if (t.name == name) return &t;
        return nullptr;
    };
    const DmarcTag* p = find("p");
    // "p=foo" with a valid rua= is still usable, though p keeps its note; without that rua= it is
    // not. A bad sp= or np= does not matter here.
    if (!p || !p->note.empty()) {
        // Without a policy receivers still send reports, as for p=none, when there is somewhere to send them.
        const DmarcTag* rua = find("rua");
        if (!rua || !rua->note.empty()) {
            c.problem = std::string(p ? "p= is not none, quarantine or reject" : "it has no p= tag") +
                        " and no valid rua= address";
            return c;
        }
    }
    c.usable = true;
    return c;
}

DmarcRecordCheck check_dmarc_records(const std::vector<std::string>& txt_records) {
    std::vector<const std::string*> dmarc;
    for (const std::string& r : txt_records)
        if (r.rfind("v=DMARC1", 0) == 0) dmarc.push_back(&r);
    if (dmarc.size() == 1) return parse_dmarc_record(*dmarc.front());
    DmarcRecordCheck c;
    if (dmarc.empty()) {
        // A TXT record of another kind is kept for display with `found` false. With no TXT records
        // at all, `problem` stays empty too, which tells the two cases apart.
        if (!txt_records.empty()) {
            c.record = std::string(cp_prefix(txt_records.front(), MAX_RECORD_TEXT));
            c.problem = "the record does not start with v=DMARC1";
        }
        return c;
    }
    // `record` and `tags` stay empty, since neither record can be preferred.
    c.found = true;
    c.problem = std::to_string(dmarc.size()) + " DMARC records: receivers use none of them";
    return c;
}

std::vector<ReportAddress> report_addresses(const DmarcRecordCheck& check) {
    std::vector<ReportAddress> out;
    for (const DmarcTag& t : check.tags) {
        if (t.name != "rua" && t.name != "ruf") continue;
        std::string bad;
        for (std::string& a : mailto_addresses(t.value, bad)) {
            // The cap counts both tags together: 20 addresses in a leading rua= leave no room for
            // ruf=.
            if (out.size() >= MAX_REPORT_ADDRESSES) return out;
            ReportAddress r;
            r.tag = t.name;
            // Must come before the move below, which takes the text out of `a`.
            r.domain = lower_ascii(std::string_view(a).substr(a.rfind('@') + 1));
            r.address = std::move(a);
            out.push_back(std::move(r));
        }
    }
    return out;
}

void look_up_report_authorisations(std::vector<ReportAddress>& addresses, std::string_view domain,
                                   Resolver& resolver) {
    const std::string own = lower_ascii(domain);
    // Used for asking and for reading back, so both passes use the same name. For example.com and
    // an address at example.net it is "example.com._report._dmarc.example.net".
    auto name = [&own](const ReportAddress& a) { return own + "._report._dmarc." + a.domain; };
    for (const ReportAddress& a : addresses)
        if (a.external) resolver.ask(DnsType::txt, name(a));
    resolver.run();
    for (ReportAddress& a : addresses) {
        if (!a.external) continue;
        const DnsAnswer* r = resolver.answer(DnsType::txt, name(a));
        // Sorted out before the records are examined; otherwise an outage would be reported as a
        // missing authorisation.
        if (!r || r->status == DnsStatus::failed || r->status == DnsStatus::cancelled) {
            a.status = "failed";
            a.error = r && !r->error.empty() ? r->error : "no answer";
            continue;
        }
        // One matching record is enough here, however many there are, unlike in
        // check_dmarc_records, where two cancel each other.
        const bool ok = r->status == DnsStatus::ok &&
                        std::any_of(r->records.begin(), r->records.end(),
                                    [](const std::string& t) { return t.rfind("v=DMARC1", 0) == 0; });
        a.status = ok ? "authorised" : "missing";
    }
}

}  // namespace vk
