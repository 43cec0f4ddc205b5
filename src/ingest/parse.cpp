#include "ingest/parse.h"

#include <expat.h>
#include <iconv.h>

#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/dates.h"
#include "common/format.h"
#include "ingest/domains.h"
#include "common/text.h"

namespace vk {
namespace {

// Largest piece handed to expat at once: what expat holds is measured after each.
constexpr std::size_t FEED_PIECE = std::size_t{1} << 20;

// Longest junk after the root element read on to find where expat, given the whole document, would stop: a token
// this long crosses a FEED_PIECE in every cutting, so every cutting stops it at the same place.
constexpr std::size_t MAX_JUNK_BYTES = FEED_PIECE;

// Deepest nesting of elements read. Expat keeps some 160 bytes for each open element, so a bomb of "<a>" would
// otherwise cost fifty times its inflated size; real reports nest five deep.
constexpr std::size_t MAX_XML_DEPTH = 200000;

// A report has no document type declaration; the entities and defaults of one are kept by expat for the whole parse.
constexpr std::size_t MAX_DTD_DECLARATIONS = 1000;
constexpr std::size_t MAX_DTD_BYTES = std::size_t{1} << 20;

// 9999-12-31T23:59:59Z: later time points have no four-digit year.
constexpr std::int64_t LAST_SECOND = 253402300799;

/// What an open element is, as far as the report reader cares.
enum class Role : std::uint8_t {
    Leaf,  // an element whose own text is a value
    Root,
    Meta,
    DateRange,
    Policy,
    Feedback,
    Record,
    Row,
    PolicyEvaluated,
    Identifiers,
    Identities,
    AuthResults,
    Spf,
    Dkim,
    Reason,
};

/// A report-level value: the first element along its path counts, even when its text is empty.
struct Field {
    std::string text;
    bool seen = false;
};

struct ReportLevel {
    bool meta_seen = false;
    bool policy_seen = false;
    Field org, email, report_id, begin, end;
    Field domain, p, sp, pct, adkim, aspf;
};

/// The texts of one <spf> or <dkim> entry as read; `middle` is the SPF scope or the DKIM selector.
struct AuthDraft {
    std::string domain, middle, result;
};

/// The record being read, as texts; they are kept in the report's store once the record is complete.
struct RecordDraft {
    std::string source_ip, disposition, dkim_policy, spf_policy, header_from, envelope_from;
    // From <identities>, the 2012 name of <identifiers>, used only when the record has no <identifiers>.
    std::string old_header_from, old_envelope_from;
    std::vector<AuthDraft> spf, dkim;  // entries past n_spf and n_dkim are spare, kept for their buffers
    std::size_t n_spf = 0, n_dkim = 0;
    std::vector<AuthDraft> reasons;  // <reason>: type in `domain`, comment in `middle`
    std::size_t n_reasons = 0;
    std::string count;
    bool direct = true;
    bool row = false, ids = false, old_ids = false, auth = false, evaluated = false;
    bool ip = false, count_seen = false, disposition_seen = false, pe_dkim = false, pe_spf = false;
    bool header_from_seen = false, envelope_from_seen = false, old_header_from_seen = false,
         old_envelope_from_seen = false;
    // Fields of the current <spf> or <dkim> entry.
    bool a_domain = false, a_middle = false, a_result = false;
};

/// Where a record's auth results lie in its report's lists; the lists still grow while the document is read.
struct AuthPlace {
    std::uint32_t spf_at = 0, spf_n = 0, dkim_at = 0, dkim_n = 0, reasons_at = 0, reasons_n = 0;
};

/// Records found along one path, with the first count that could not be read.
struct RecordSet {
    std::vector<ReportRecord> records;
    std::vector<AuthPlace> auth;  // one per record
    std::optional<std::string> bad_count;
    std::size_t negative_counts = 0;
};

/// The record fields whose last kept text is remembered.
enum class TextField : std::size_t { ip, disposition, dkim_policy, spf_policy, header_from, envelope_from,
                                     auth_domain, auth_middle, auth_result, count_ };

/// A parse error as the console line gives it.
struct ParseError {
    XML_Error code = XML_ERROR_NONE;
    XML_Size line = 0, column = 0;
};

struct State {
    XML_Parser parser = nullptr;
    std::shared_ptr<ReportMeta> meta;
    TextInterner texts;
    std::array<std::string_view, static_cast<std::size_t>(TextField::count_)> last{};
    std::vector<Role> stack;
    std::size_t skip = 0;  // depth inside an element nobody reads
    std::string* capture = nullptr;
    const char* capture_field = "";  // the captured text's name and limit, for the error past it
    std::size_t capture_limit = 0;
    ReportLevel report;
    RecordDraft draft;
    bool root_has_record = false;
    RecordSet direct, fed;
    std::exception_ptr failure;
    // Memory the document holds, claimed from its file's share of the reading budget.
    BudgetClaim* claim = nullptr;
    std::size_t claimed = 0;
    std::size_t text_bytes = 0;    // kept texts, with the index entry of each
    std::size_t record_text = 0;   // text read into the current record's drafts
    std::size_t draft_text = 0;    // the most that any record's drafts have held
    // What expat itself holds: its stack of open elements, a token not yet complete, the declarations.
    std::size_t depth = 0, depth_max = 0;
    std::uint64_t bytes_fed = 0;
    std::size_t behind = 0;
    std::size_t dtd_declarations = 0, dtd_bytes = 0;
    // Pieces gathered while expat holds a token not yet complete, which it scans again from its start at every
    // call: gathering until the new bytes are as many as it holds keeps a long token linear.
    std::string pending;
    // Junk after the root element that expat judged where its bytes ended: a name cut off there is "junk after
    // document element" at its start, while the whole name may be an invalid token further on. The junk is
    // gathered until its first token is surely complete and read again by a parser of its own.
    std::string junk;
    bool junk_open = false;
    std::size_t junk_scanned = 0;
    XML_Size junk_line = 0, junk_column = 0;
    std::optional<ParseError> junk_error;
    // How the document is read, for that second parser: its encoding and its code units (2 for UTF-16).
    std::string encoding;
    std::size_t unit = 1;
    bool big_endian = false;
};

/// What the document holds now: its records, their auth results, the kept texts and the drafts' buffers.
std::size_t held_bytes(const State& st) {
    std::size_t n = st.text_bytes + std::max(st.draft_text, st.record_text);
    // Expat doubles its buffer as an unfinished token grows: the next doubling is claimed before it happens.
    n += st.depth_max * 200 + (st.behind > 0 ? std::bit_ceil(st.behind) * 2 : 0) + st.dtd_bytes +
         st.pending.capacity() + st.junk.capacity();
    for (const RecordSet* set : {&st.direct, &st.fed})
        n += set->records.capacity() * sizeof(ReportRecord) + set->auth.capacity() * sizeof(AuthPlace);
    n += st.meta->spf_results.capacity() * sizeof(SpfAuthResult) +
         st.meta->dkim_results.capacity() * sizeof(DkimAuthResult) +
         st.meta->overrides.capacity() * sizeof(PolicyOverride);
    const RecordDraft& d = st.draft;
    n += (d.spf.capacity() + d.dkim.capacity() + d.reasons.capacity()) * sizeof(AuthDraft);
    return n;
}

/// Claims what the document holds beyond its last claim, 64 KiB at least, so the budget's lock is rare.
void account(State& st) {
    if (st.claim == nullptr) return;
    const std::size_t now = held_bytes(st);
    if (now <= st.claimed) return;
    const std::size_t more = std::max(now - st.claimed, std::size_t{64} << 10);
    claim_more(*st.claim, more);
    st.claimed += more;
}

/// The element's name without its namespace prefix. Prefixes are stripped rather than resolved: the reader
/// matches local names only, and expat's namespace processing would cost a fifth of its speed.
std::string_view local_name(const XML_Char* name) {
    const XML_Char* local = name;
    const XML_Char* p = name;
    for (; *p; ++p)
        if (*p == ':') local = p + 1;
    return {local, static_cast<std::size_t>(p - local)};
}

/// Starts reading an element's own text into `target`, at most `limit` bytes of it, unless an earlier element on
/// the same path counted.
std::optional<Role> leaf(State& st, std::string& target, bool& seen, const char* field,
                         std::size_t limit = MAX_TEXT_BYTES) {
    if (seen) return std::nullopt;
    seen = true;
    target.clear();
    st.capture = &target;
    st.capture_field = field;
    st.capture_limit = limit;
    return Role::Leaf;
}

std::optional<Role> leaf(State& st, Field& f, const char* field, std::size_t limit = MAX_TEXT_BYTES) {
    return leaf(st, f.text, f.seen, field, limit);
}

void begin_record(State& st, bool direct) {
    // Reset in place, so the draft's buffers serve every record of the document.
    RecordDraft& d = st.draft;
    for (std::string* s : {&d.source_ip, &d.disposition, &d.dkim_policy, &d.spf_policy, &d.header_from,
                           &d.envelope_from, &d.old_header_from, &d.old_envelope_from, &d.count})
        s->clear();
    d.n_spf = d.n_dkim = d.n_reasons = 0;
    d.direct = direct;
    d.row = d.ids = d.old_ids = d.auth = d.evaluated = false;
    d.ip = d.count_seen = d.disposition_seen = d.pe_dkim = d.pe_spf = d.header_from_seen = d.envelope_from_seen =
        d.old_header_from_seen = d.old_envelope_from_seen = false;
}

/// The next entry of `list`, emptied, reusing a spare one when there is one.
AuthDraft& next_auth(std::vector<AuthDraft>& list, std::size_t& n) {
    if (n == list.size()) list.emplace_back();
    AuthDraft& a = list[n++];
    a.domain.clear();
    a.middle.clear();
    a.result.clear();
    return a;
}

std::optional<Role> child_role(State& st, Role parent, std::string_view n) {
    RecordDraft& d = st.draft;
    switch (parent) {
        case Role::Root:
            if (n == "record") {
                // Direct records win over those under <feedback>, which are no longer needed.
                if (!st.root_has_record) st.fed = RecordSet{};
                st.root_has_record = true;
                begin_record(st, true);
                return Role::Record;
            }
            if (n == "report_metadata") {
                if (st.report.meta_seen) return std::nullopt;
                st.report.meta_seen = true;
                return Role::Meta;
            }
            if (n == "policy_published") {
                if (st.report.policy_seen) return std::nullopt;
                st.report.policy_seen = true;
                return Role::Policy;
            }
            if (n == "feedback" && !st.root_has_record) return Role::Feedback;
            return std::nullopt;
        case Role::Feedback:
            if (n != "record" || st.root_has_record) return std::nullopt;
            begin_record(st, false);
            return Role::Record;
        case Role::Meta:
            if (n == "org_name") return leaf(st, st.report.org, "org_name", MAX_ORG_BYTES);
            if (n == "email") return leaf(st, st.report.email, "email", MAX_EMAIL_BYTES);
            if (n == "report_id") return leaf(st, st.report.report_id, "report_id", MAX_REPORT_ID_BYTES);
            if (n == "date_range") return Role::DateRange;
            return std::nullopt;
        case Role::DateRange:
            if (n == "begin") return leaf(st, st.report.begin, "begin");
            if (n == "end") return leaf(st, st.report.end, "end");
            return std::nullopt;
        case Role::Policy:
            if (n == "domain") return leaf(st, st.report.domain, "policy_published domain", MAX_DOMAIN_BYTES);
            if (n == "p") return leaf(st, st.report.p, "p");
            if (n == "sp") return leaf(st, st.report.sp, "sp");
            if (n == "pct") return leaf(st, st.report.pct, "pct");
            if (n == "adkim") return leaf(st, st.report.adkim, "adkim");
            if (n == "aspf") return leaf(st, st.report.aspf, "aspf");
            return std::nullopt;
        case Role::Record:
            if (n == "row" && !d.row) {
                d.row = true;
                return Role::Row;
            }
            if (n == "identifiers" && !d.ids) {
                d.ids = true;
                return Role::Identifiers;
            }
            if (n == "identities" && !d.old_ids) {
                d.old_ids = true;
                return Role::Identities;
            }
            if (n == "auth_results" && !d.auth) {
                d.auth = true;
                return Role::AuthResults;
            }
            return std::nullopt;
        case Role::Row:
            if (n == "source_ip") return leaf(st, d.source_ip, d.ip, "source_ip");
            if (n == "count") return leaf(st, d.count, d.count_seen, "count");
            if (n == "policy_evaluated") {
                // Like every other value, the reasons come from the first element along the path.
                if (d.evaluated) return std::nullopt;
                d.evaluated = true;
                return Role::PolicyEvaluated;
            }
            return std::nullopt;
        case Role::PolicyEvaluated:
            if (n == "disposition") return leaf(st, d.disposition, d.disposition_seen, "disposition");
            if (n == "dkim") return leaf(st, d.dkim_policy, d.pe_dkim, "policy_evaluated dkim");
            if (n == "spf") return leaf(st, d.spf_policy, d.pe_spf, "policy_evaluated spf");
            if (n == "reason") {
                next_auth(d.reasons, d.n_reasons);
                d.a_domain = d.a_middle = false;
                return Role::Reason;
            }
            return std::nullopt;
        case Role::Identifiers:
            if (n == "header_from")
                return leaf(st, d.header_from, d.header_from_seen, "header_from", MAX_DOMAIN_BYTES);
            if (n == "envelope_from")
                return leaf(st, d.envelope_from, d.envelope_from_seen, "envelope_from", MAX_DOMAIN_BYTES);
            return std::nullopt;
        case Role::Identities:
            if (n == "header_from")
                return leaf(st, d.old_header_from, d.old_header_from_seen, "header_from", MAX_DOMAIN_BYTES);
            if (n == "envelope_from")
                return leaf(st, d.old_envelope_from, d.old_envelope_from_seen, "envelope_from", MAX_DOMAIN_BYTES);
            return std::nullopt;
        case Role::AuthResults:
            d.a_domain = d.a_middle = d.a_result = false;
            if (n == "spf") {
                next_auth(d.spf, d.n_spf);
                return Role::Spf;
            }
            if (n == "dkim") {
                next_auth(d.dkim, d.n_dkim);
                return Role::Dkim;
            }
            return std::nullopt;
        case Role::Spf: {
            AuthDraft& a = d.spf[d.n_spf - 1];
            if (n == "domain") return leaf(st, a.domain, d.a_domain, "spf domain", MAX_DOMAIN_BYTES);
            if (n == "scope") return leaf(st, a.middle, d.a_middle, "spf scope");
            if (n == "result") return leaf(st, a.result, d.a_result, "spf result");
            return std::nullopt;
        }
        case Role::Dkim: {
            AuthDraft& a = d.dkim[d.n_dkim - 1];
            if (n == "domain") return leaf(st, a.domain, d.a_domain, "dkim domain", MAX_DOMAIN_BYTES);
            if (n == "selector") return leaf(st, a.middle, d.a_middle, "dkim selector", MAX_SELECTOR_BYTES);
            if (n == "result") return leaf(st, a.result, d.a_result, "dkim result");
            return std::nullopt;
        }
        case Role::Reason: {
            AuthDraft& a = d.reasons[d.n_reasons - 1];
            if (n == "type") return leaf(st, a.domain, d.a_domain, "reason type");
            if (n == "comment") return leaf(st, a.middle, d.a_middle, "reason comment");
            return std::nullopt;
        }
        case Role::Leaf:
            return std::nullopt;
    }
    return std::nullopt;
}


/// A decimal integer with optional sign and surrounding white space; nullopt with `overflow` set when
/// it does not fit in 64 bits.
std::optional<std::int64_t> read_integer(std::string_view text, bool& overflow, bool allow_fraction) {
    overflow = false;
    std::string_view t = trim_space(text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    std::size_t i = 0;
    std::uint64_t mag = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        const unsigned digit = static_cast<unsigned>(t[i] - '0');
        if (mag > (UINT64_MAX - digit) / 10) overflow = true;
        else mag = mag * 10 + digit;
        ++i;
    }
    if (i == 0) return std::nullopt;
    if (i < t.size()) {
        // "1339171200.0": the fraction is dropped.
        if (!allow_fraction || t[i] != '.' || i + 1 == t.size()) return std::nullopt;
        for (std::size_t k = i + 1; k < t.size(); ++k)
            if (t[k] < '0' || t[k] > '9') return std::nullopt;
    }
    const std::uint64_t limit = negative ? std::uint64_t{INT64_MAX} + 1 : std::uint64_t{INT64_MAX};
    if (overflow || mag > limit) {
        overflow = true;
        return std::nullopt;
    }
    if (negative) return mag == 0 ? 0 : static_cast<std::int64_t>(0 - mag);
    return static_cast<std::int64_t>(mag);
}

/// A result word as every later stage compares it: reporters write "Pass" and " pass" too.
void normalise_word(std::string& word) {
    bool plain = true;
    for (char c : word)
        if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x80)
            plain = false;
    if (!plain) word = lower_text(trim_space(word));
}

void finish_record(State& st) {
    RecordDraft& d = st.draft;
    st.draft_text = std::max(st.draft_text, st.record_text);
    st.record_text = 0;
    if (!d.row) return;
    if (st.direct.records.size() + st.fed.records.size() >= MAX_REPORT_RECORDS)
        throw ContainerError("more than " + group_thousands(MAX_REPORT_RECORDS) + " records in one report");
    if (!d.ids && d.old_ids) {
        std::swap(d.header_from, d.old_header_from);
        std::swap(d.envelope_from, d.old_envelope_from);
    }
    for (std::string* word : {&d.disposition, &d.dkim_policy, &d.spf_policy}) normalise_word(*word);
    for (std::size_t i = 0; i < d.n_spf; ++i) normalise_word(d.spf[i].result);
    for (std::size_t i = 0; i < d.n_dkim; ++i) normalise_word(d.dkim[i].result);
    RecordSet& set = d.direct ? st.direct : st.fed;
    ReportRecord& r = set.records.emplace_back();
    // Empty texts take their defaults, which are literals and need no copy. Consecutive records mostly repeat
    // a field's text, so the last kept copy of each field is tried before the document's index.
    auto text = [&st](TextField f, const std::string& t, std::string_view fallback) {
        if (t.empty()) return fallback;
        std::string_view& last = st.last[static_cast<std::size_t>(f)];
        if (t != last) {
            const std::size_t known = st.texts.known.size();
            last = intern(st.texts, t);
            // The text's copy and its entry in the index.
            if (st.texts.known.size() != known) st.text_bytes += t.size() + 48;
        }
        return last;
    };
    r.source_ip = text(TextField::ip, d.source_ip, "unknown");
    r.disposition = text(TextField::disposition, d.disposition, "none");
    r.dkim_policy = text(TextField::dkim_policy, d.dkim_policy, "none");
    r.spf_policy = text(TextField::spf_policy, d.spf_policy, "none");
    r.header_from = text(TextField::header_from, d.header_from, {});
    r.envelope_from = text(TextField::envelope_from, d.envelope_from, {});
    ReportMeta& meta = *st.meta;
    AuthPlace& place = set.auth.emplace_back();
    place.spf_at = static_cast<std::uint32_t>(meta.spf_results.size());
    place.spf_n = static_cast<std::uint32_t>(d.n_spf);
    for (std::size_t i = 0; i < d.n_spf; ++i) {
        const AuthDraft& a = d.spf[i];
        meta.spf_results.push_back({text(TextField::auth_domain, a.domain, {}),
                                    text(TextField::auth_middle, a.middle, "mfrom"),
                                    text(TextField::auth_result, a.result, "none")});
    }
    place.dkim_at = static_cast<std::uint32_t>(meta.dkim_results.size());
    place.dkim_n = static_cast<std::uint32_t>(d.n_dkim);
    for (std::size_t i = 0; i < d.n_dkim; ++i) {
        const AuthDraft& a = d.dkim[i];
        meta.dkim_results.push_back({text(TextField::auth_domain, a.domain, {}),
                                     text(TextField::auth_middle, a.middle, {}),
                                     text(TextField::auth_result, a.result, "none")});
    }
    place.reasons_at = static_cast<std::uint32_t>(meta.overrides.size());
    place.reasons_n = static_cast<std::uint32_t>(d.n_reasons);
    for (std::size_t i = 0; i < d.n_reasons; ++i)
        meta.overrides.push_back({text(TextField::auth_domain, d.reasons[i].domain, {}),
                                  text(TextField::auth_middle, d.reasons[i].middle, {})});
    if (!d.count.empty()) {
        bool overflow = false;
        const std::optional<std::int64_t> n = read_integer(d.count, overflow, false);
        if (n) {
            // Not a number of messages: a forged negative count would cancel real ones in every total.
            r.count = *n < 0 ? 0 : *n;
            if (*n < 0) ++set.negative_counts;
        } else if (!set.bad_count) {
            set.bad_count = (overflow ? "count out of range: '" : "count is not an integer: '") + d.count + "'";
        }
    }
    account(st);
}

/// Stops the parse with the failure that is being handled.
void stop_with_failure(State& st) {
    st.failure = std::current_exception();
    st.capture = nullptr;
    XML_StopParser(st.parser, XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    State& st = *static_cast<State*>(data);
    if (++st.depth > st.depth_max) {
        st.depth_max = st.depth;
        try {
            if (st.depth > MAX_XML_DEPTH)
                throw ContainerError("elements nested deeper than " + group_thousands(MAX_XML_DEPTH) + " levels");
            if (st.depth_max % 4096 == 0) account(st);
        } catch (...) {
            return stop_with_failure(st);
        }
    }
    if (st.skip > 0) {
        ++st.skip;
        return;
    }
    st.capture = nullptr;  // an element's own text ends at its first child
    try {
        if (st.stack.empty()) {
            st.stack.push_back(Role::Root);  // the root's name is not tested
            return;
        }
        const std::optional<Role> role = child_role(st, st.stack.back(), local_name(name));
        if (!role) {
            st.skip = 1;
            return;
        }
        st.stack.push_back(*role);
    } catch (...) {
        st.failure = std::current_exception();
        XML_StopParser(st.parser, XML_FALSE);
    }
}

void XMLCALL on_end(void* data, const XML_Char*) {
    State& st = *static_cast<State*>(data);
    --st.depth;
    if (st.skip > 0) {
        --st.skip;
        return;
    }
    st.capture = nullptr;
    const Role role = st.stack.back();
    st.stack.pop_back();
    try {
        if (role == Role::Record) finish_record(st);
    } catch (...) {
        st.failure = std::current_exception();
        XML_StopParser(st.parser, XML_FALSE);
    }
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    State& st = *static_cast<State*>(data);
    if (st.capture == nullptr) return;
    try {
        if (static_cast<std::size_t>(len) > st.capture_limit - st.capture->size())
            throw ContainerError(std::string(st.capture_field) + " longer than " + std::to_string(st.capture_limit) +
                                 " bytes");
        st.capture->append(s, static_cast<std::size_t>(len));
        // A text of many megabytes is held like records are.
        st.record_text += static_cast<std::size_t>(len);
        if (st.record_text > st.draft_text + (std::size_t{1} << 20)) account(st);
    } catch (...) {
        st.failure = std::current_exception();
        st.capture = nullptr;
        XML_StopParser(st.parser, XML_FALSE);
    }
}

/// Counts one declaration of the document type and the text it keeps; stops past the caps.
void declared(State& st, std::size_t bytes) {
    ++st.dtd_declarations;
    st.dtd_bytes += bytes;
    try {
        if (st.dtd_declarations > MAX_DTD_DECLARATIONS || st.dtd_bytes > MAX_DTD_BYTES)
            throw ContainerError("document type declarations past " + group_thousands(MAX_DTD_DECLARATIONS) +
                                 " or 1 MiB");
    } catch (...) {
        stop_with_failure(st);
    }
}

std::size_t text_size(const XML_Char* s) { return s ? std::char_traits<XML_Char>::length(s) : 0; }

void XMLCALL on_entity_decl(void* data, const XML_Char* name, int, const XML_Char*, int value_length,
                            const XML_Char* base, const XML_Char* system_id, const XML_Char* public_id,
                            const XML_Char* notation) {
    declared(*static_cast<State*>(data), text_size(name) + static_cast<std::size_t>(std::max(value_length, 0)) +
                                             text_size(base) + text_size(system_id) + text_size(public_id) +
                                             text_size(notation));
}

void XMLCALL on_attlist_decl(void* data, const XML_Char* element, const XML_Char* attribute, const XML_Char* type,
                             const XML_Char* default_value, int) {
    declared(*static_cast<State*>(data),
             text_size(element) + text_size(attribute) + text_size(type) + text_size(default_value));
}

std::size_t model_size(const XML_Content* m) {
    std::size_t n = sizeof(XML_Content) + text_size(m->name);
    for (unsigned i = 0; i < m->numchildren; ++i) n += model_size(&m->children[i]);
    return n;
}

void XMLCALL on_element_decl(void* data, const XML_Char*, XML_Content* model) {
    State& st = *static_cast<State*>(data);
    declared(st, model_size(model));
    XML_FreeContentModel(st.parser, model);
}

/// Owns an iconv descriptor, which may be the failed (-1) one.
struct Iconv {
    iconv_t cd;
    explicit Iconv(iconv_t c) : cd(c) {}
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    ~Iconv() {
        if (ok()) iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

/// The encoding named in the document's XML declaration, when it is ASCII-compatible text that declares one.
std::optional<std::string> declared_encoding(std::string_view doc) {
    if (doc.substr(0, 5) != "<?xml" || doc.size() < 6 || !is_xml_space(doc[5])) return std::nullopt;
    const std::string_view decl = doc.substr(0, std::min<std::size_t>(doc.size(), 1024));
    std::size_t i = 5;
    for (;;) {
        while (i < decl.size() && is_xml_space(decl[i])) ++i;
        const std::size_t name_start = i;
        while (i < decl.size() && ((decl[i] >= 'a' && decl[i] <= 'z') || (decl[i] >= 'A' && decl[i] <= 'Z'))) ++i;
        const std::string_view name = decl.substr(name_start, i - name_start);
        if (name.empty()) return std::nullopt;
        while (i < decl.size() && is_xml_space(decl[i])) ++i;
        if (i >= decl.size() || decl[i] != '=') return std::nullopt;
        ++i;
        while (i < decl.size() && is_xml_space(decl[i])) ++i;
        if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return std::nullopt;
        const char quote = decl[i++];
        const std::size_t close = decl.find(quote, i);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view value = decl.substr(i, close - i);
        i = close + 1;
        if (name != "encoding") continue;
        // EncName: [A-Za-z] ([A-Za-z0-9._] | '-')*; anything else is left to expat to reject.
        if (value.empty() || !((value[0] >= 'a' && value[0] <= 'z') || (value[0] >= 'A' && value[0] <= 'Z')))
            return std::nullopt;
        for (char c : value) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '_' || c == '-';
            if (!ok) return std::nullopt;
        }
        return std::string(value);
    }
}

bool has_bom(std::string_view doc) {
    return doc.starts_with("\xEF\xBB\xBF") || doc.starts_with("\xFE\xFF") || doc.starts_with("\xFF\xFE");
}

/// Encodings expat decodes by itself.
bool expat_decodes(std::string_view enc) {
    for (std::string_view known : {"UTF-8", "UTF-16", "UTF-16BE", "UTF-16LE", "ISO-8859-1", "US-ASCII"})
        if (ascii_iequal(enc, known)) return true;
    return false;
}

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

/// A code unit of the junk that may continue a name, the longest token expat ends early: a superset of name
/// characters, so that junk judged complete is complete.
bool may_continue(std::uint32_t u) {
    return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '-' || u == '_' || u == ':';
}

/// Gathers junk after the root element until its first token is complete (or the document ends, or the junk
/// reaches MAX_JUNK_BYTES), then reads it with a parser of its own behind an empty root; false once decided.
bool gather_junk(State& st, std::string_view more, bool final) {
    st.junk.append(more.substr(0, MAX_JUNK_BYTES - std::min(st.junk.size(), MAX_JUNK_BYTES)));
    bool complete = false;
    for (std::size_t& at = st.junk_scanned; !complete && at + st.unit <= st.junk.size(); at += st.unit) {
        const auto b0 = static_cast<unsigned char>(st.junk[at]);
        const std::uint32_t u = st.unit == 1        ? b0
                                : st.big_endian ? (b0 << 8 | static_cast<unsigned char>(st.junk[at + 1]))
                                                : (b0 | static_cast<unsigned char>(st.junk[at + 1]) << 8);
        complete = at > 0 && !may_continue(u);  // the first unit is the token's start, whatever it is
    }
    if (!complete && !final && st.junk.size() < MAX_JUNK_BYTES) return true;
    st.junk_open = false;
    static constexpr std::string_view root8 = "<a/>";
    std::string doc;
    for (char c : root8) {
        if (st.unit == 2 && st.big_endian) doc.push_back('\0');
        doc.push_back(c);
        if (st.unit == 2 && !st.big_endian) doc.push_back('\0');
    }
    doc += st.junk;
    std::string().swap(st.junk);
    const std::unique_ptr<XML_ParserStruct, ParserFree> again(
        XML_ParserCreate(st.encoding.empty() ? nullptr : st.encoding.c_str()));
    if (!again) throw std::bad_alloc();
    if (XML_Parse(again.get(), doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK) return false;
    const XML_Size line = XML_GetCurrentLineNumber(again.get()), column = XML_GetCurrentColumnNumber(again.get());
    if (line == 1 && column < root8.size()) return false;  // not the junk's error: expat's own one stands
    st.junk_error = ParseError{XML_GetErrorCode(again.get()), st.junk_line + line - 1,
                               line == 1 ? st.junk_column + column - root8.size() : column};
    return false;
}

/// Starts gathering the junk that expat just refused, from the start of its first token; false when expat does not
/// show its bytes.
bool start_junk(State& st) {
    int offset = 0, size = 0;
    const char* bytes = XML_GetInputContext(st.parser, &offset, &size);
    if (bytes == nullptr || offset < 0 || size < offset) return false;
    st.junk.clear();
    st.junk_open = true;
    st.junk_scanned = 0;
    st.junk_line = XML_GetCurrentLineNumber(st.parser);
    st.junk_column = XML_GetCurrentColumnNumber(st.parser);
    return gather_junk(st, std::string_view(bytes + offset, static_cast<std::size_t>(size - offset)), false);
}

/// Feeds bytes to expat and claims what it holds of a token not yet complete (an attribute of a gigabyte is held
/// whole); false once the document is not well-formed. The result never depends on where the pieces end.
bool feed(State& st, std::string_view bytes, bool final) {
    if (st.junk_open) return gather_junk(st, bytes, final);
    if (!final && st.pending.size() + bytes.size() < st.behind) {
        st.pending.append(bytes);
        return true;
    }
    std::string gathered;
    if (!st.pending.empty()) {
        gathered.swap(st.pending);
        gathered.append(bytes);
        bytes = gathered;
    }
    do {
        const std::size_t n = std::min(bytes.size(), FEED_PIECE);
        const bool last = final && n == bytes.size();
        if (XML_Parse(st.parser, bytes.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            if (last || XML_GetErrorCode(st.parser) != XML_ERROR_JUNK_AFTER_DOC_ELEMENT || !start_junk(st))
                return false;
            if (!st.junk_open) return false;
            return gather_junk(st, bytes.substr(n), final);
        }
        st.bytes_fed += n;
        const XML_Index at = XML_GetCurrentByteIndex(st.parser);
        st.behind = at >= 0 && static_cast<std::uint64_t>(at) <= st.bytes_fed
                        ? static_cast<std::size_t>(st.bytes_fed - static_cast<std::uint64_t>(at))
                        : static_cast<std::size_t>(st.bytes_fed);
        if (st.behind > (std::size_t{1} << 20)) account(st);
        bytes.remove_prefix(n);
    } while (!bytes.empty());
    return true;
}

std::string_view or_default(const Field& f, std::string_view fallback) {
    return f.text.empty() ? fallback : std::string_view(f.text);
}

/// domains_align, remembered per document: a report repeats the same few domain pairs in every record,
/// and each check costs two suffix-list lookups.
struct AlignMemo {
    std::unordered_map<std::string, bool> seen;
    std::string key;

    bool operator()(std::string_view domain, std::string_view header_from, bool strict) {
        // XML text cannot hold NUL, so the key is unambiguous.
        key.clear();
        key.push_back(strict ? 's' : 'r');
        key.append(domain);
        key.push_back('\0');
        key.append(header_from);
        if (auto it = seen.find(key); it != seen.end()) return it->second;
        const bool aligned = domains_align(domain, header_from, strict);
        seen.emplace(key, aligned);
        return aligned;
    }
};

bool any_aligned_pass(const auto& details, std::string_view header_from, bool strict, AlignMemo& align) {
    for (const auto& d : details)
        if (d.result == "pass" && align(d.domain, header_from, strict)) return true;
    return false;
}

}  // namespace

std::optional<std::chrono::sys_seconds> normalise_ts(std::string_view ts) {
    bool overflow = false;
    std::optional<std::int64_t> v = read_integer(ts, overflow, true);
    // Negative stamps are taken as unreadable: no report period lies before 1970.
    if (!v || *v < 0) return std::nullopt;
    if (*v > 9999999999) *v /= 1000;  // milliseconds
    if (*v > LAST_SECOND) return std::nullopt;
    return std::chrono::sys_seconds{std::chrono::seconds{*v}};
}

/// The parser, the state its callbacks fill, and what the document's first bytes decided.
struct ReportParse {
    std::string source_file;
    State st;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser;
    std::unique_ptr<Iconv> conv;  // set when the declared encoding is one expat does not know
    std::string head;             // the first bytes, until they show the declaration
    std::string partial;          // bytes of a character cut off at the end of a piece (transcoding only)
    std::vector<char> transcoded;  // a piece in UTF-8, kept for the next piece
    bool started = false;
    bool failed = false;          // not well-formed: later pieces change nothing
    bool finished = false;
    bool kept = false;            // the records were handed out, and their memory with them
};

namespace {

// The XML declaration lies within the first bytes; more are gathered before the encoding is judged.
constexpr std::size_t HEAD_BYTES = 1024;

void XMLCALL on_xml_decl(void* data, const XML_Char*, const XML_Char* encoding, int) {
    if (encoding) static_cast<State*>(data)->encoding = encoding;
}

/// Creates the parser for the encoding that the document's first bytes, `head`, declare.
void start_parser(ReportParse& rp, std::string_view head) {
    rp.started = true;
    std::optional<std::string> encoding;
    if (!has_bom(head)) encoding = declared_encoding(head);
    if (encoding && !expat_decodes(*encoding)) {
        auto conv = std::make_unique<Iconv>(iconv_open("UTF-8", encoding->c_str()));
        if (conv->ok()) rp.conv = std::move(conv);
    }
    // An encoding neither expat nor iconv knows is left to expat, which reports it as a parse error.
    rp.parser.reset(XML_ParserCreate(rp.conv ? "UTF-8" : nullptr));
    if (!rp.parser) throw std::bad_alloc();
    State& st = rp.st;
    st.parser = rp.parser.get();
    XML_SetUserData(rp.parser.get(), &st);
    XML_SetElementHandler(rp.parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(rp.parser.get(), on_text);
    XML_SetEntityDeclHandler(rp.parser.get(), on_entity_decl);
    XML_SetAttlistDeclHandler(rp.parser.get(), on_attlist_decl);
    XML_SetElementDeclHandler(rp.parser.get(), on_element_decl);
    // How expat reads the document, as it decides: a transcoded one as UTF-8, UTF-16 by its first bytes, others
    // by their declaration.
    if (rp.conv) {
        st.encoding = "UTF-8";
    } else if (head.starts_with("\xFE\xFF") || head.starts_with(std::string_view("\0<", 2))) {
        st.encoding = "UTF-16BE";
        st.unit = 2;
        st.big_endian = true;
    } else if (head.starts_with("\xFF\xFE") || head.starts_with(std::string_view("<\0", 2))) {
        st.encoding = "UTF-16LE";
        st.unit = 2;
    } else {
        XML_SetXmlDeclHandler(rp.parser.get(), on_xml_decl);
    }
}

/// Transcodes one piece to UTF-8 and feeds it; a character cut off at the piece's end waits for the next.
bool feed_transcoded(ReportParse& rp, std::string_view piece, bool final) {
    State& p = rp.st;
    std::string in_bytes = std::move(rp.partial);
    rp.partial.clear();
    in_bytes.append(piece);
    std::vector<char>& out = rp.transcoded;
    out.resize(64 * 1024);
    char* in = in_bytes.data();
    std::size_t in_left = in_bytes.size();
    for (;;) {
        char* o = out.data();
        std::size_t o_left = out.size();
        const std::size_t r = iconv(rp.conv->cd, &in, &in_left, &o, &o_left);
        bool bad = false, done = false;
        if (r == static_cast<std::size_t>(-1)) {
            if (errno == EINVAL && !final) {
                rp.partial.assign(in, in_left);
                done = true;
            } else if (errno != E2BIG) {
                bad = true;  // EILSEQ, or EINVAL: a sequence cut off at the end of the document
            }
        } else {
            done = in_left == 0;
            if (done && final && iconv(rp.conv->cd, nullptr, nullptr, &o, &o_left) == static_cast<std::size_t>(-1))
                bad = true;
        }
        const std::string_view converted(out.data(), static_cast<std::size_t>(o - out.data()));
        // An invalid byte in UTF-8 makes expat report the error at the right line and column.
        if (bad) return feed(p, converted, false) && feed(p, "\xFF", true);
        if (!feed(p, converted, done && final)) return false;
        if (done) return true;
    }
}

/// Feeds bytes to the parser; false once the document is not well-formed.
bool feed_bytes(ReportParse& rp, std::string_view bytes, bool final) {
    const bool ok = rp.conv ? feed_transcoded(rp, bytes, final) : feed(rp.st, bytes, final);
    if (rp.st.failure) std::rethrow_exception(rp.st.failure);
    if (!ok) rp.failed = true;
    return ok;
}

}  // namespace

void ReportParseFree::operator()(ReportParse* p) const {
    if (p->st.claim && !p->kept) claim_less(*p->st.claim, p->st.claimed);
    delete p;
}

ReportParsePtr start_report(std::string_view source_file, BudgetClaim* claim) {
    ReportParsePtr rp(new ReportParse);
    rp->source_file = source_file;
    State& st = rp->st;
    st.meta = std::make_shared<ReportMeta>();
    st.texts.store = &st.meta->texts;
    st.stack.reserve(16);
    st.claim = claim;
    return rp;
}

bool parse_piece(ReportParse& rp, std::string_view piece) {
    if (rp.failed) return false;
    if (!rp.started) {
        if (rp.head.size() + piece.size() < HEAD_BYTES) {
            rp.head.append(piece);
            return true;
        }
        if (rp.head.empty()) {
            start_parser(rp, piece);
        } else {
            const std::size_t take = HEAD_BYTES - rp.head.size();
            rp.head.append(piece.substr(0, take));
            piece.remove_prefix(take);
            start_parser(rp, rp.head);
            const std::string head = std::move(rp.head);
            rp.head = std::string();
            if (!feed_bytes(rp, head, false)) return false;
        }
    }
    return feed_bytes(rp, piece, false);
}

std::vector<ReportRecord> finish_report(ReportParse& rp, std::ostream& out, std::size_t* negative_counts) {
    State& st = rp.st;
    if (!rp.failed && !rp.finished) {
        rp.finished = true;
        if (!rp.started) {
            start_parser(rp, rp.head);
            const std::string head = std::move(rp.head);
            feed_bytes(rp, head, true);
        } else {
            feed_bytes(rp, {}, true);
        }
    }
    if (rp.failed) {
        XML_Parser parser = rp.parser.get();
        const ParseError e = st.junk_error.value_or(
            ParseError{XML_GetErrorCode(parser), XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser)});
        out << "    \u2717 XML parse error (" << console_safe(rp.source_file) << "): " << XML_ErrorString(e.code)
            << ": line " << e.line << ", column " << e.column << '\n';
        return {};
    }

    RecordSet& chosen = st.root_has_record ? st.direct : st.fed;
    if (chosen.bad_count) throw std::runtime_error(*chosen.bad_count);
    if (negative_counts) *negative_counts += chosen.negative_counts;

    const ReportLevel& rep = st.report;
    const std::optional<std::chrono::sys_seconds> begin = normalise_ts(or_default(rep.begin, "0"));
    const std::optional<std::chrono::sys_seconds> end = normalise_ts(or_default(rep.end, "0"));
    ReportMeta& meta = *st.meta;
    meta.source_file = rp.source_file;
    meta.reporting_org = or_default(rep.org, "unknown");
    meta.reporting_email = rep.email.text;
    meta.report_id = rep.report_id.text;
    meta.date = begin ? day_text(*begin) : std::string("unknown");
    meta.date_begin = meta.date;
    meta.date_end = end ? day_text(*end) : meta.date;
    meta.begin_time = begin ? begin->time_since_epoch().count() : -1;
    meta.end_time = end ? end->time_since_epoch().count() : meta.begin_time;
    meta.published_domain = or_default(rep.domain, "unknown");
    meta.policy = or_default(rep.p, "none");
    meta.sp = std::string(trim_space(rep.sp.text));
    meta.pct = or_default(rep.pct, "100");
    meta.adkim = or_default(rep.adkim, "r");
    meta.aspf = or_default(rep.aspf, "r");

    const std::shared_ptr<const ReportMeta> shared = st.meta;
    const bool strict_spf = meta.aspf == "s", strict_dkim = meta.adkim == "s";
    // Held for as long as any record is: spare room would stay with them.
    meta.spf_results.shrink_to_fit();
    meta.dkim_results.shrink_to_fit();
    meta.overrides.shrink_to_fit();
    AlignMemo align;
    for (std::size_t i = 0; i < chosen.records.size(); ++i) {
        ReportRecord& r = chosen.records[i];
        const AuthPlace& place = chosen.auth[i];
        r.spf_details = std::span(meta.spf_results).subspan(place.spf_at, place.spf_n);
        r.dkim_details = std::span(meta.dkim_results).subspan(place.dkim_at, place.dkim_n);
        r.overrides = std::span(meta.overrides).subspan(place.reasons_at, place.reasons_n);
        r.report = shared;
        if (r.header_from.empty()) r.header_from = meta.published_domain;
        r.spf_aligned = any_aligned_pass(r.spf_details, r.header_from, strict_spf, align);
        r.dkim_aligned = any_aligned_pass(r.dkim_details, r.header_from, strict_dkim, align);
    }
    std::vector<ReportRecord> records = std::move(chosen.records);
    // What stays held with the records; the parser and its drafts go with this parse.
    if (st.claim) {
        const std::size_t keep = records.capacity() * sizeof(ReportRecord) + st.text_bytes +
                                 meta.spf_results.size() * sizeof(SpfAuthResult) +
                                 meta.dkim_results.size() * sizeof(DkimAuthResult) +
                                 meta.overrides.size() * sizeof(PolicyOverride);
        if (keep < st.claimed) {
            claim_less(*st.claim, st.claimed - keep);
            st.claimed = keep;
        }
    }
    rp.kept = true;
    return records;
}

std::vector<ReportRecord> parse_xml(std::string_view xml_bytes, std::string_view source_file, std::ostream& out,
                                    std::size_t* negative_counts) {
    ReportParsePtr rp = start_report(source_file);
    parse_piece(*rp, xml_bytes);
    return finish_report(*rp, out, negative_counts);
}

}  // namespace vk
