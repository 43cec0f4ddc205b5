/*
 * Works out the SPF verdict for batches of senders, and the tree of includes and redirects behind
 * one domain with its lookup costs. Record text is first parsed into terms; an evaluation then
 * tries the terms in order and takes its DNS answers from a shared resolver. A missing answer is
 * queued and ends the attempt, the resolver runs the whole queue, and the unfinished work starts
 * again from the beginning, so an attempt must give the same steps when repeated. Parsed records,
 * charged questions and per-domain spending therefore live outside the single attempt. The tree
 * walk uses the same parser and rounds, but goes on past missing answers instead of throwing.
 */
#include "enrich/spf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/text.h"

namespace vk {

namespace {

// An expansion longer than this is refused: a record may repeat %{s} thousands of times.
constexpr std::size_t MAX_EXPANSION = 8192;
// The tree walk stops here whatever the record says; past 10 lookups the record is broken anyway.
constexpr std::size_t MAX_TREE_NODES = 64;

// Records, terms and names come from whoever controls a domain: a path or problem shows only their start.
std::string shown(std::string_view s) { return cut_text(s, SHOWN_RECORD_CODE_POINTS); }

// The lengths are compared first, so the loop may index `b` with positions of `a`.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

bool istarts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Plain range tests do not depend on the locale and take negative char values, which the <cctype>
// functions do not.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// A toplabel: letters, digits and inner hyphens, never all digits.
bool is_toplabel(std::string_view l) {
    // The empty test must stay first, since front() and back() need at least one character.
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    bool alpha = false;
    for (char c : l) {
        if (!is_alnum(c) && c != '-') return false;
        // A hyphen counts as well as a letter: "1-2" passes, "123" does not.
        alpha = alpha || is_alpha(c) || c == '-';
    }
    return alpha;
}

// A CIDR length without leading zeros, at most `most`.
bool read_cidr(std::string_view digits, int most, int& out) {
    // "0" passes and "08" does not. Three digits at most keep the value below 1000, so the sum in
    // the loop cannot overflow.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
    int v = 0;
    for (char c : digits) {
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    if (v > most) return false;
    // `out` is written only on success; on a refusal the caller's value stays as it was.
    out = v;
    return true;
}

// The syntax of a macro-string, checked without expanding it.
bool valid_macro_string(std::string_view s, bool explanation, std::string& error) {
    // The expansion itself is thrown away and only its success counts. The length limit applies
    // here too, so literal text beyond MAX_EXPANSION is refused at parse time.
    SpfMacroContext dummy;
    return expand_spf_macros(s, dummy, explanation, error).has_value();
}

// domain-spec = macro-string domain-end: a literal end must be a dot and a toplabel.
bool valid_domain_spec(std::string_view spec, std::string& error) {
    if (spec.empty()) {
        error = "empty domain";
        return false;
    }
    if (!valid_macro_string(spec, false, error)) return false;
    // A spec that ends in '}' is taken to end in a macro. Its last label is known only at
    // evaluation, where expand_domain() checks the whole name.
    if (spec.back() == '}') return true;
    std::string_view s = spec;
    // One final dot is allowed: "example.com." is tested by its last label "com".
    if (s.back() == '.') s.remove_suffix(1);
    const auto dot = s.rfind('.');
    // A literal name needs a dot of its own, so "localhost" is refused.
    if (dot == std::string_view::npos || !is_toplabel(s.substr(dot + 1))) {
        error = "not a domain name: " + shown(spec);
        return false;
    }
    return true;
}

// An IP address in network byte order. IPv4 fills the first four bytes and leaves the rest zero,
// so comparing the whole array is right for both families.
struct Address {
    int family = 0;
    std::array<unsigned char, 16> bytes{};
};

// IPv4-mapped IPv6 addresses are their IPv4 address, as section 5 says.
std::optional<Address> read_address(const std::string& text) {
    Address a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.family = AF_INET6;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), mapped, 12) == 0) {
        std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
        std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
        a.family = AF_INET;
    }
    return a;
}

// Compares the first `bits` bits: whole bytes first, then what is left of the next byte. The
// caller must have checked that both addresses are of one family; a length of 0 matches
// everything.
bool in_network(const Address& ip, const unsigned char* net, int bits) {
    const int full = bits / 8, rest = bits % 8;
    if (std::memcmp(ip.bytes.data(), net, static_cast<std::size_t>(full)) != 0) return false;
    // This return must come before the masked comparison: a length of 128 gives `full` = 16, one
    // past the last byte.
    if (rest == 0) return true;
    // For a /20, `rest` is 4: 0xff << 4 is 0xff0, and the cast cuts it to 0xf0, the upper four
    // bits.
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (ip.bytes[static_cast<std::size_t>(full)] & mask) == (net[full] & mask);
}

std::string address_text(const Address& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.family, a.bytes.data(), buf, sizeof buf);
    return buf;
}

// The i macro: dotted quad, or 32 dot-separated nibbles for IPv6.
std::string dotted_ip(const Address& a) {
    if (a.family == AF_INET) return address_text(a);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (!out.empty()) out += '.';
        // The high nibble comes first, so the byte 0x2a becomes "2.a".
        out += hex[a.bytes[i] >> 4];
        out += '.';
        out += hex[a.bytes[i] & 15];
    }
    return out;
}

// Percent-encodes all but letters, digits and "-._~", as upper-case macro letters ask: '@' becomes
// "%40". The loop variable is unsigned so that bytes from 0x80 up give valid indexes into `hex`.
std::string url_escape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Section 4.3: no empty label except a final one, none longer than 63, and more than one label.
bool valid_domain(std::string_view d) {
    if (d.empty() || d.size() > 253 + 1) return false;
    if (d.back() == '.') d.remove_suffix(1);
    if (d.find('.') == std::string_view::npos) return false;
    std::size_t start = 0;
    // `start` may equal the size, which is how an empty last label is found: "a.b.." loses one dot
    // above, then `start` reaches 4, the size of "a.b.", and the name is refused.
    while (start <= d.size()) {
        const auto dot = d.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? d.size() : dot;
        if (end == start || end - start > 63) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

// Section 7.3: an expanded name over 253 characters loses labels from the left until it fits.
std::string fit_domain(std::string d) {
    while (d.size() > 253) {
        const auto dot = d.find('.');
        // A single label that is still too long comes back as it is; the callers pass the result
        // to valid_domain(), which refuses a name without a dot.
        if (dot == std::string::npos) return d;
        d.erase(0, dot + 1);
    }
    return d;
}

// Drops one final dot, so that "example.com." and "example.com" lead to the same question. The
// root name "." becomes empty.
std::string strip_dot(std::string d) {
    if (!d.empty() && d.back() == '.') d.pop_back();
    return d;
}

}  // namespace

bool is_spf_record(std::string_view text) {
    // The version must end the text or be followed by a space, so "v=spf10" is no SPF record.
    return istarts(text, "v=spf1") && (text.size() == 6 || text[6] == ' ');
}

// Walks the spec once, copying literals and replacing each macro by its value from `ctx`. Returns
// nothing, with `error` set, at the first fault. Apart from the length limit, a fault depends on
// the spec and the `explanation` flag and not on the values in `ctx`, which is what lets
// valid_macro_string() use it as a syntax check.
std::optional<std::string> expand_spf_macros(std::string_view spec, const SpfMacroContext& ctx, bool explanation,
                                             std::string& error) {
    std::string out;
    for (std::size_t i = 0; i < spec.size();) {
        // Tested before each piece, so a record that repeats a long macro stops growing early. The
        // last piece is added after the last of these tests, hence the second one behind the loop.
        if (out.size() > MAX_EXPANSION) {
            error = "macro expansion too long";
            return std::nullopt;
        }
        const char c = spec[i];
        if (c != '%') {
            // As an unsigned value a byte from 0x80 up is above 0x7e and is refused; a signed char
            // would be negative.
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x21 || u > 0x7e) {
                if (!(explanation && c == ' ')) {
                    error = "character not allowed in a macro-string";
                    return std::nullopt;
                }
            }
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= spec.size()) {
            error = "'%' at the end of a macro-string";
            return std::nullopt;
        }
        const char n = spec[i + 1];
        if (n == '%' || n == '_' || n == '-') {
            out += n == '%' ? "%" : n == '_' ? " " : "%20";
            i += 2;
            continue;
        }
        if (n != '{') {
            error = std::string("unknown macro escape '%") + n + "'";
            return std::nullopt;
        }
        const auto close = spec.find('}', i + 2);
        if (close == std::string_view::npos) {
            error = "macro without '}'";
            return std::nullopt;
        }
        std::string_view body = spec.substr(i + 2, close - i - 2);
        // The position moves behind the '}' now, since the code below works on `body` alone.
        i = close + 1;
        if (body.empty()) {
            error = "empty macro";
            return std::nullopt;
        }
        const char letter = body[0];
        // An upper-case letter names the same value as the lower-case one, but the result is
        // URL-escaped.
        const bool upper = letter >= 'A' && letter <= 'Z';
        const char l = lower_ascii(letter);
        std::string value;
        // An address that cannot be read is no error here: the i and c macros fall back on the
        // text as given, and v on "in-addr".
        std::optional<Address> ip = read_address(ctx.ip);
        switch (l) {
            case 's': value = ctx.sender; break;
            case 'l': value = ctx.local_part; break;
            case 'o': value = ctx.sender_domain; break;
            case 'd': value = ctx.domain; break;
            case 'i': value = ip ? dotted_ip(*ip) : ctx.ip; break;
            // Finding this name takes DNS lookups, so the caller has to put it into `ctx` before
            // expanding.
            case 'p': value = ctx.validated; break;
            case 'v': value = ip && ip->family == AF_INET6 ? "ip6" : "in-addr"; break;
            case 'h': value = ctx.helo; break;
            case 'c':
            case 'r':
            case 't':
                if (!explanation) {
                    error = std::string("macro '") + letter + "' is allowed only in an explanation";
                    return std::nullopt;
                }
                value = l == 'c' ? (ip ? address_text(*ip) : ctx.ip) : l == 'r' ? ctx.receiver
                                                                                : std::to_string(ctx.timestamp);
                break;
            default: error = std::string("unknown macro letter '") + letter + "'"; return std::nullopt;
        }
        // transformers = *DIGIT [ "r" ], then the delimiters.
        std::size_t p = 1;
        // How many right-hand parts to keep. `has_digits` tells "%{d}", which keeps all, from
        // "%{d0}", which is an error.
        std::size_t keep = 0;
        bool has_digits = false;
        while (p < body.size() && is_digit(body[p])) {
            // Capping at 1000 after each digit keeps a long run of digits from overflowing, and a
            // capped count can never look like zero.
            keep = std::min<std::size_t>(keep * 10 + static_cast<std::size_t>(body[p] - '0'), 1000);
            has_digits = true;
            ++p;
        }
        if (has_digits && keep == 0) {
            error = "macro keeps zero parts";
            return std::nullopt;
        }
        bool reverse = false;
        if (p < body.size() && lower_ascii(body[p]) == 'r') {
            reverse = true;
            ++p;
        }
        std::string delims;
        for (; p < body.size(); ++p) {
            // Whatever is left after the digits and the 'r' must be delimiters, so the 2 in
            // "%{dr2}" is refused here.
            if (std::string_view(".-+,/_=").find(body[p]) == std::string_view::npos) {
                error = "bad macro delimiter in '%{" + shown(body) + "}'";
                return std::nullopt;
            }
            delims += body[p];
        }
        if (delims.empty()) delims = ".";
        // A plain macro skips the split: cutting at dots and joining with dots would give the same
        // value back.
        if (has_digits || reverse || delims != ".") {
            std::vector<std::string> parts(1);
            for (char ch : value) {
                // Neighbouring delimiters give empty parts, which count towards the number kept.
                if (delims.find(ch) != std::string::npos)
                    parts.emplace_back();
                else
                    parts.back() += ch;
            }
            // Reversal has to come before the cut: "%{d1r}" of "mail.example.com" turns into com,
            // example, mail and keeps "mail"; cutting first would leave "com".
            if (reverse) std::reverse(parts.begin(), parts.end());
            // Parts are dropped from the left: "%{d2}" of "mail.example.com" gives "example.com".
            // A count as large as the number of parts drops nothing.
            if (has_digits && keep < parts.size()) parts.erase(parts.begin(), parts.end() - static_cast<long>(keep));
            value.clear();
            // The parts are joined with dots whatever they were split at: "%{l-}" of "a-b" gives
            // "a.b".
            for (std::size_t k = 0; k < parts.size(); ++k) value += (k ? "." : "") + parts[k];
        }
        // Escaping comes last because the split must see the raw delimiters; an escaped '/' would
        // be "%2F" and no longer be found.
        out += upper ? url_escape(value) : value;
    }
    if (out.size() > MAX_EXPANSION) {
        error = "macro expansion too long";
        return std::nullopt;
    }
    return out;
}

// Reads the record term by term and refuses it whole at the first fault, even when an earlier term
// could have matched. Mechanisms keep their order in `terms`; redirect= and exp= go into fields of
// their own, so their place in the record does not matter.
std::optional<SpfRecord> parse_spf_record(std::string_view text, std::string& error) {
    if (!is_spf_record(text)) {
        error = "not an SPF record";
        return std::nullopt;
    }
    SpfRecord rec;
    // Reading starts behind "v=spf1", which is six characters long.
    std::size_t pos = 6;
    while (pos < text.size()) {
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        // For the last term find() gives npos, and the minimum turns that into the end of the
        // text.
        const auto end = std::min(text.find(' ', pos), text.size());
        const std::string_view term = text.substr(pos, end - pos);
        pos = end;

        // A modifier is name=value, where name starts with a letter and holds no ':' or '/'.
        const auto eq = term.find('=');
        const auto colon_or_slash = term.find_first_of(":/");
        // The '=' must come before any ':' or '/': "redirect=a.example" is a modifier, while
        // "include:a=b.example" is a mechanism whose argument holds a '='.
        if (eq != std::string_view::npos && eq > 0 && is_alpha(term[0]) &&
            (colon_or_slash == std::string_view::npos || colon_or_slash > eq)) {
            const std::string_view name = term.substr(0, eq), value = term.substr(eq + 1);
            for (char c : name)
                if (!is_alnum(c) && c != '-' && c != '_' && c != '.') {
                    error = "bad modifier name: " + shown(term);
                    return std::nullopt;
                }
            if (iequals(name, "redirect") || iequals(name, "exp")) {
                auto& slot = iequals(name, "redirect") ? rec.redirect : rec.exp;
                // A second redirect= or exp= is an error, not an override of the first.
                if (slot) {
                    error = "two " + lower_ascii(name) + "= modifiers";
                    return std::nullopt;
                }
                if (!valid_domain_spec(value, error)) return std::nullopt;
                slot = std::string(value);
            } else if (!valid_macro_string(value, false, error)) {
                return std::nullopt;
            }
            // Other modifiers are read past: their name and macro syntax are checked, but nothing
            // of them is kept.
            continue;
        }

        SpfTerm t;
        t.text = std::string(term);
        std::string_view m = term;
        // Without a sign the qualifier keeps the default that SpfTerm gives it.
        if (!m.empty() && std::string_view("+-~?").find(m[0]) != std::string_view::npos) {
            t.qualifier = m[0];
            m.remove_prefix(1);
        }
        // The separator stays in `arg`: "a/24" splits into "a" and "/24", "mx:example.org//64"
        // into "mx" and ":example.org//64". The branches below tell a domain from a length by it.
        const auto sep = m.find_first_of(":/");
        const std::string_view name = m.substr(0, sep);
        std::string_view arg = sep == std::string_view::npos ? std::string_view() : m.substr(sep);
        // Sets `error` and hands back the empty optional, so that a branch can report a fault with
        // one return.
        auto bad = [&](const std::string& why) {
            error = why + ": " + shown(term);
            return std::nullopt;
        };
        // Takes what is left of `arg` as the domain. An optional domain that is missing leaves
        // domain_spec empty, which matches() and the tree walk read as the domain being checked.
        auto domain_arg = [&](bool required) -> bool {
            if (arg.empty()) {
                if (required) error = "missing domain: " + shown(term);
                return !required;
            }
            // An argument that starts with '/' lands here, such as "include/24": this mechanism
            // takes no length.
            if (arg[0] != ':') {
                error = "bad term: " + shown(term);
                return false;
            }
            t.domain_spec = std::string(arg.substr(1));
            return valid_domain_spec(t.domain_spec, error);
        };
        // The dual CIDR lengths of a and mx come last: "/24", "//64" or "/24//64".
        auto cidr_suffix = [&]() -> bool {
            // The IPv6 length is cut off first, or the search for a single '/' would stop at its
            // second slash. For "/24//64", `dd` is 3, cidr6 becomes 64, and "/24" is left for
            // cidr4.
            const auto dd = arg.rfind("//");
            // Slashes followed by anything but digits stay in `arg`, since a macro may have '/' as
            // a delimiter, as in "a:%{d/}". With nothing behind them the test holds, and
            // read_cidr() refuses the empty length.
            if (dd != std::string_view::npos && arg.find_first_not_of("0123456789", dd + 2) == std::string_view::npos) {
                if (!read_cidr(arg.substr(dd + 2), 128, t.cidr6)) return false;
                arg = arg.substr(0, dd);
            }
            const auto sl = arg.rfind('/');
            if (sl != std::string_view::npos && arg.find_first_not_of("0123456789", sl + 1) == std::string_view::npos) {
                if (!read_cidr(arg.substr(sl + 1), 32, t.cidr4)) return false;
                arg = arg.substr(0, sl);
            }
            return true;
        };

        if (iequals(name, "all")) {
            t.mechanism = SpfMechanism::all;
            if (!arg.empty()) return bad("bad term");
        } else if (iequals(name, "include") || iequals(name, "exists")) {
            t.mechanism = iequals(name, "include") ? SpfMechanism::include : SpfMechanism::exists;
            if (!domain_arg(true)) return std::nullopt;
        } else if (iequals(name, "a") || iequals(name, "mx")) {
            t.mechanism = iequals(name, "a") ? SpfMechanism::a : SpfMechanism::mx;
            // The lengths must come off before domain_arg() runs, or "/24" would be taken as part
            // of the domain.
            if (!cidr_suffix()) return bad("bad CIDR length");
            if (!domain_arg(false)) return std::nullopt;
        } else if (iequals(name, "ptr")) {
            t.mechanism = SpfMechanism::ptr;
            if (!domain_arg(false)) return std::nullopt;
        } else if (iequals(name, "ip4") || iequals(name, "ip6")) {
            const bool v4 = iequals(name, "ip4");
            t.mechanism = v4 ? SpfMechanism::ip4 : SpfMechanism::ip6;
            if (arg.empty() || arg[0] != ':') return bad("missing address");
            std::string_view net = arg.substr(1);
            // The length goes into the field of the address family; without a '/' it keeps
            // SpfTerm's default.
            int& len = v4 ? t.cidr4 : t.cidr6;
            if (const auto sl = net.find('/'); sl != std::string_view::npos) {
                if (!read_cidr(net.substr(sl + 1), v4 ? 32 : 128, len)) return bad("bad CIDR length");
                net = net.substr(0, sl);
            }
            // inet_pton() needs a terminated string, which a view into the record is not.
            const std::string addr(net);
            if (inet_pton(v4 ? AF_INET : AF_INET6, addr.c_str(), t.network.data()) != 1)
                return bad(v4 ? "not an IPv4 address" : "not an IPv6 address");
        } else {
            return bad("unknown mechanism");
        }
        rec.terms.push_back(std::move(t));
    }
    return rec;
}

SpfQuery complete_query(SpfQuery q) {
    if (q.sender.empty()) q.sender = "postmaster@" + q.helo;
    const auto at = q.sender.rfind('@');
    if (at == std::string::npos)
        q.sender = "postmaster@" + q.sender;
    else if (at == 0)
        q.sender = "postmaster" + q.sender;
    // Must come after the sender is complete, as the domain is the part behind its last '@'. A
    // domain given by the caller is kept.
    if (q.domain.empty()) q.domain = q.sender.substr(q.sender.rfind('@') + 1);
    return q;
}

namespace {

// Thrown when an answer is still missing: the question is queued and the evaluation runs again once it is in.
struct Pending {};

// temperror and permerror end the whole evaluation, wherever they arise (sections 5.2 and 6.1).
struct Stop {
    SpfResult result;
    // Becomes the problem of the outcome and also the last entry of its path.
    std::string problem;
};

using ParseCache = std::map<std::string, std::optional<SpfRecord>, std::less<>>;
using Question = std::pair<DnsType, std::string>;

// What the evaluations of one domain may still ask: each question is charged to the domain that asked it first,
// and its answer's bytes to the domain's resolver group.
struct Spend {
    // Questions charged so far. Those answered by the lookup cache, or charged to another domain
    // before, are not in it.
    std::size_t queries = 0;
    // The resolver group, made when the first question is charged; 0 means there is none yet.
    std::size_t group = 0;
};

// The questions of all evaluations that were charged to some domain.
struct Ledger {
    // Kept over all rounds, so an evaluation that starts again does not pay twice for the same
    // question.
    std::set<Question> charged;
};

// A spent budget and a DNS failure share the status `failed`; only the error text tells them
// apart.
bool budget_spent(const DnsAnswer& a) { return a.status == DnsStatus::failed && a.error == DNS_BUDGET_SPENT; }

std::string late_text(const SpfLimits& limits) {
    return "no answer within " + std::to_string(limits.time_limit.count() / 1000) + " s";
}

// One attempt at one query. The references lead to state shared by all queries and rounds, while
// `ctx`, `out` and `include_depth` are new for each attempt, so lookups counted before a Pending
// are not counted again on top.
struct Evaluation {
    Resolver& dns;
    const SpfLimits& limits;
    ParseCache& parsed;
    Address ip;
    SpfMacroContext ctx;
    SpfOutcome out;
    Spend& spend;
    Ledger& ledger;
    // The number of includes now open. An exp= is followed only at 0, so the record of an included
    // domain never supplies the explanation; a redirect leaves the depth alone.
    int include_depth = 0;

    // Queues a question unless the time is up or a budget is spent, which ends the evaluation.
    void request(DnsType type, const std::string& name) {
        if (dns.out_of_time()) stop(SpfResult::temperror, late_text(limits));
        if (dns.budget_spent()) stop(SpfResult::temperror, std::string(SPF_BUDGET_SPENT));
        Question q{type, name};
        // This also holds for the same domain asking again in a later round.
        if (ledger.charged.count(q)) {
            dns.ask(type, name);  // on its way already, paid for by whoever asked first
            return;
        }
        // Tested before the question is queued, so `queries` never goes past the limit.
        if (spend.queries >= limits.queries_per_domain) stop(SpfResult::temperror, std::string(SPF_BUDGET_SPENT));
        if (!spend.group) spend.group = dns.new_group(limits.answer_bytes_per_domain);
        dns.ask(type, name, spend.group);
        if (dns.answer(type, name)) return;  // the lookup cache had it
        ledger.charged.insert(std::move(q));
        ++spend.queries;
    }

    // An answer, unless it came after its domain had spent its bytes.
    const DnsAnswer& checked(const DnsAnswer& a) {
        if (budget_spent(a)) stop(SpfResult::temperror, std::string(SPF_BUDGET_SPENT));
        return a;
    }

    // Gives the answer or throws: Pending when it has to be waited for, Stop when time or budget
    // forbids asking. The second look is needed because the lookup cache may answer during
    // request().
    const DnsAnswer& get(DnsType type, const std::string& name) {
        if (const DnsAnswer* a = dns.answer(type, name)) return checked(*a);
        request(type, name);
        if (const DnsAnswer* a = dns.answer(type, name)) return checked(*a);
        throw Pending{};
    }

    // Asks every missing answer at once, so that a list of names costs one round trip.
    void need_all(DnsType type, const std::vector<std::string>& names) {
        bool missing = false;
        for (const auto& n : names)
            if (!dns.answer(type, n)) {
                request(type, n);
                // A name the lookup cache answered during request() is no longer missing.
                missing = missing || !dns.answer(type, n);
            }
        // Throws only after the whole list is queued. Past this line every name has an answer,
        // which the mx case needs when it dereferences dns.answer().
        if (missing) throw Pending{};
    }

    // The throw passes straight through nested include and redirect checks. Nothing is restored on
    // the way, so the path still shows the includes that led to the trouble.
    [[noreturn]] void stop(SpfResult r, std::string problem) { throw Stop{r, std::move(problem)}; }

    void count_lookup() {
        // The lookup that goes over the limit ends the evaluation: with a limit of 10, the
        // eleventh does.
        if (++out.lookups > limits.lookups)
            stop(SpfResult::permerror, "more than " + std::to_string(limits.lookups) + " DNS lookups");
    }

    // The callers have dealt with `failed` before, so what is counted here is an answer of `empty`
    // or `nxdomain`.
    void count_void() {
        if (++out.void_lookups > limits.void_lookups)
            stop(SpfResult::permerror, "more than " + std::to_string(limits.void_lookups) + " void lookups");
    }

    DnsType address_type() const { return ip.family == AF_INET ? DnsType::a : DnsType::aaaa; }

    std::string expand_domain(const std::string& spec) {
        std::string error;
        // The p macro is worked out before the expansion, and only if the spec seems to hold it,
        // because it costs a PTR lookup and address lookups and may throw Pending.
        if (spec.find("%{p") != std::string::npos || spec.find("%{P") != std::string::npos)
            ctx.validated = validated_name();
        auto got = expand_spf_macros(spec, ctx, false, error);
        if (!got) stop(SpfResult::permerror, error);
        // The name is shortened before it is validated, so a long expansion may still give a
        // usable name.
        std::string name = strip_dot(fit_domain(std::move(*got)));
        if (!valid_domain(name)) stop(SpfResult::permerror, "not a domain name: " + shown(name));
        return name;
    }

    // The names of the IP's PTR records that lead back to it, first ten only; none when the lookup failed.
    std::vector<std::string> validated_names() {
        const DnsAnswer& ptr = get(DnsType::ptr, address_text(ip));
        // A failed PTR lookup is no temperror: the ptr mechanism does not match, and the p macro
        // becomes "unknown".
        if (ptr.status != DnsStatus::ok) return {};
        std::vector<std::string> names;
        for (const auto& n : ptr.records) {
            if (names.size() >= static_cast<std::size_t>(limits.names_per_lookup)) break;
            names.push_back(strip_dot(n));
        }
        need_all(address_type(), names);
        std::vector<std::string> good;
        for (const auto& n : names) {
            const DnsAnswer* a = dns.answer(address_type(), n);
            if (!a || a->status != DnsStatus::ok) continue;  // a failed lookup skips the name
            for (const auto& r : a->records) {
                auto addr = read_address(r);
                if (addr && addr->family == ip.family && addr->bytes == ip.bytes) {
                    good.push_back(n);
                    break;
                }
            }
        }
        return good;
    }

    // True for the domain itself and for names below it. The character before the common end must
    // be a dot: "mail.example.com" is under "example.com", "myexample.com" is not. The size test
    // keeps the index from wrapping around.
    static bool under(const std::string& name, const std::string& domain) {
        return iequals(name, domain) ||
               (name.size() > domain.size() && name[name.size() - domain.size() - 1] == '.' &&
                iequals(std::string_view(name).substr(name.size() - domain.size()), domain));
    }

    // Prefers a name at or below the current domain, then the first validated one.
    std::string validated_name() {
        const auto names = validated_names();
        for (const auto& n : names)
            if (under(n, ctx.domain)) return n;
        return names.empty() ? "unknown" : names.front();
    }

    bool address_match(const std::vector<std::string>& records, const SpfTerm& t) {
        for (const auto& r : records) {
            auto a = read_address(r);
            // Records that cannot be read or are of the other family are passed over, so the
            // prefix length is taken for the family of the sender's IP.
            if (!a || a->family != ip.family) continue;
            if (in_network(ip, a->bytes.data(), ip.family == AF_INET ? t.cidr4 : t.cidr6)) return true;
        }
        return false;
    }

    // The record of a domain; none when there is no record or the name is not a domain.
    const SpfRecord* record_of(const std::string& domain) {
        // Returns null instead of stopping, since check() decides what a missing record means:
        // `none` for the domain asked about, permerror for an include or redirect target.
        if (!valid_domain(domain)) return nullptr;
        const DnsAnswer& txt = get(DnsType::txt, domain);
        // A failed lookup says nothing about the record, so it must not pass for a missing one.
        // `empty` and `nxdomain` go on and find no record.
        if (txt.status == DnsStatus::failed)
            stop(SpfResult::temperror, "DNS lookup failed for TXT " + domain + ": " + txt.error);
        std::vector<const std::string*> found;
        for (const auto& r : txt.records)
            if (is_spf_record(r)) found.push_back(&r);
        if (found.empty()) return nullptr;
        if (found.size() > 1) stop(SpfResult::permerror, "more than one SPF record at " + domain);
        // The key is the record's text, so domains with equal records share one parse, and so do
        // later rounds. Map entries do not move, so the pointer returned stays good while nested
        // checks add more records.
        auto it = parsed.find(*found.front());
        if (it == parsed.end()) {
            std::string error;
            auto rec = parse_spf_record(*found.front(), error);
            if (!rec) stop(SpfResult::permerror, "SPF record of " + domain + ": " + error);
            it = parsed.emplace(*found.front(), std::move(rec)).first;
        }
        // A record that fails to parse is never stored, so each entry holds a value.
        return &*it->second;
    }

    // Tells whether one term matches the sender. Trouble is not reported as a mismatch but leaves
    // by stop(), and an answer still missing by Pending.
    bool matches(const SpfTerm& t) {
        switch (t.mechanism) {
            case SpfMechanism::all: return true;
            case SpfMechanism::ip4: return ip.family == AF_INET && in_network(ip, t.network.data(), t.cidr4);
            case SpfMechanism::ip6: return ip.family == AF_INET6 && in_network(ip, t.network.data(), t.cidr6);
            case SpfMechanism::include: {
                const std::string target = expand_domain(t.domain_spec);
                const std::size_t before = out.path.size();
                out.path.push_back("include:" + target);
                ++include_depth;
                const SpfResult r = check(target, true);
                --include_depth;
                // Only a pass inside makes the include match. A fail, softfail or neutral there
                // means no match, and the outer record goes on to its next term.
                if (r == SpfResult::pass) return true;
                out.path.resize(before);  // the included record's own verdict decided nothing here
                return false;
            }
            case SpfMechanism::a: {
                // ctx.domain is the domain of the record being read, so a bare "a" in an included
                // record means the included domain.
                const std::string name = t.domain_spec.empty() ? ctx.domain : expand_domain(t.domain_spec);
                const DnsAnswer& a = get(address_type(), name);
                if (a.status == DnsStatus::failed)
                    stop(SpfResult::temperror, "DNS lookup failed for " + std::string(type_name(address_type())) +
                                                   " " + name + ": " + a.error);
                if (a.status != DnsStatus::ok) count_void();
                return address_match(a.records, t);
            }
            case SpfMechanism::mx: {
                const std::string name = t.domain_spec.empty() ? ctx.domain : expand_domain(t.domain_spec);
                const DnsAnswer& mx = get(DnsType::mx, name);
                if (mx.status == DnsStatus::failed)
                    stop(SpfResult::temperror, "DNS lookup failed for MX " + name + ": " + mx.error);
                if (mx.status != DnsStatus::ok) count_void();
                std::vector<std::string> hosts;
                for (const auto& h : mx.records) {
                    const std::string host = strip_dot(h);
                    if (!host.empty()) hosts.push_back(host);  // a null MX names no host
                }
                // Too many MX names end the evaluation, whereas PTR names beyond the same limit
                // are left out.
                if (hosts.size() > static_cast<std::size_t>(limits.names_per_lookup))
                    stop(SpfResult::permerror, "more than " + std::to_string(limits.names_per_lookup) +
                                                   " MX names at " + name);
                need_all(address_type(), hosts);
                // A failed host matters only if no other host matches: with the first host failed
                // and the second matching, the term matches; with no match at all, the result is a
                // temperror.
                bool failed = false;
                for (const auto& h : hosts) {
                    // A host's answer that came after the bytes were spent stops the evaluation
                    // here, before it can be taken for a DNS failure.
                    const DnsAnswer* a = &checked(*dns.answer(address_type(), h));
                    if (a->status == DnsStatus::failed) failed = true;
                    if (address_match(a->records, t)) return true;
                }
                if (failed) stop(SpfResult::temperror, "DNS lookup failed for an MX host of " + name);
                return false;
            }
            case SpfMechanism::ptr: {
                const std::string target = t.domain_spec.empty() ? ctx.domain : expand_domain(t.domain_spec);
                for (const auto& n : validated_names())
                    if (under(n, target)) return true;
                return false;
            }
            case SpfMechanism::exists: {
                const std::string name = expand_domain(t.domain_spec);
                const DnsAnswer& a = get(DnsType::a, name);  // always A, whatever the IP's family
                if (a.status == DnsStatus::failed)
                    stop(SpfResult::temperror, "DNS lookup failed for A " + name + ": " + a.error);
                if (a.status != DnsStatus::ok) count_void();
                // Any A record makes a match; the address in it is not looked at.
                return a.status == DnsStatus::ok;
            }
        }
        return false;
    }

    static SpfResult qualified(char q) {
        switch (q) {
            case '-': return SpfResult::fail;
            case '~': return SpfResult::softfail;
            case '?': return SpfResult::neutral;
            // Pass is the result for '+' and for a term without one of the three other signs.
            default: return SpfResult::pass;
        }
    }

    // check_host() for one domain; `nested` for an include or redirect target, whose missing record is a
    // permerror of the term that named it.
    SpfResult check(const std::string& domain, bool nested) {
        // Terms and macros read ctx.domain, so it must be the outer domain again once a nested
        // check returns. The throwing ways out skip this, as the attempt ends there.
        const std::string saved = ctx.domain;
        ctx.domain = domain;
        const SpfRecord* rec = record_of(domain);
        if (!rec) {
            if (nested) stop(SpfResult::permerror, "no SPF record at " + domain);
            out.problem = valid_domain(domain) ? "no SPF record at " + domain : "not a domain name: " + shown(domain);
            out.path.push_back(out.problem);
            return SpfResult::none;
        }
        for (const SpfTerm& t : rec->terms) {
            const bool costs = t.mechanism == SpfMechanism::include || t.mechanism == SpfMechanism::a ||
                               t.mechanism == SpfMechanism::mx || t.mechanism == SpfMechanism::ptr ||
                               t.mechanism == SpfMechanism::exists;
            // Counted before the term is tried, so a term over the limit asks nothing, and an
            // answer already at hand counts as well. This also ends records that include each
            // other in a loop.
            if (costs) count_lookup();
            // The first term that matches decides, and the terms behind it ask no questions.
            if (!matches(t)) continue;
            const SpfResult r = qualified(t.qualifier);
            // matches() has already put an include into the path.
            if (t.mechanism != SpfMechanism::include) out.path.push_back(shown(t.text) + " matched");
            // Must run before ctx.domain is restored, because the macros of exp= stand for the
            // domain of this record.
            if (r == SpfResult::fail && include_depth == 0 && rec->exp) explain(*rec->exp);
            ctx.domain = saved;
            return r;
        }
        // Reached only when no term matched; in a record with "all" the redirect is never used. It
        // costs one lookup, like an include.
        if (rec->redirect) {
            count_lookup();
            const std::string target = expand_domain(*rec->redirect);
            out.path.push_back("redirect=" + target);
            // The redirected record's own exp= applies, never this one's.
            const SpfResult r = check(target, true);
            ctx.domain = saved;
            return r;
        }
        out.path.push_back("no term matched");
        ctx.domain = saved;
        return SpfResult::neutral;
    }

    // exp=: one TXT record at the expanded name, itself expanded; any trouble leaves no explanation.
    void explain(const std::string& spec) {
        std::string error;
        auto name = expand_spf_macros(spec, ctx, false, error);
        if (!name) return;
        const std::string domain = strip_dot(fit_domain(*name));
        if (!valid_domain(domain)) return;
        const DnsAnswer& txt = get(DnsType::txt, domain);
        if (txt.status != DnsStatus::ok || txt.records.size() != 1) return;
        // Works on a copy, so the validated name found for the explanation does not change the
        // context of the evaluation.
        SpfMacroContext c = ctx;
        if (txt.records.front().find("%{p") != std::string::npos || txt.records.front().find("%{P") != std::string::npos)
            c.validated = validated_name();
        // An explanation may hold spaces and the c, r and t macros, hence the `true`. Only its
        // shortened form is kept.
        if (auto text = expand_spf_macros(txt.records.front(), c, true, error)) out.explanation = shown(*text);
    }
};

}  // namespace

// Checks all queries side by side and returns one outcome for each, in the order of `queries`. A
// round tries every unfinished query, so their questions go out together in one run(). Throws
// RunCancelled, without any outcome, when the resolver is cancelled.
std::vector<SpfOutcome> check_hosts(std::span<const SpfQuery> queries, Resolver& resolver, const SpfLimits& limits) {
    std::vector<std::optional<SpfOutcome>> done(queries.size());
    ParseCache parsed;
    Ledger ledger;
    // Keyed by the domain checked, so queries about the same domain share one allowance over all
    // rounds.
    std::map<std::string, Spend, std::less<>> spent;
    // The resolver waits for nothing past the time limit, even within a round; its own deadline comes back after.
    struct KeepDeadline {
        Resolver& r;
        std::chrono::steady_clock::time_point before;
        // A destructor does this so that the old deadline also comes back when RunCancelled is
        // thrown.
        ~KeepDeadline() { r.set_deadline(before); }
    } keep{resolver, resolver.deadline()};
    // The minimum means that a deadline set by the caller can be shortened but never extended.
    resolver.set_deadline(std::min(keep.before, std::chrono::steady_clock::now() + limits.time_limit));
    // Taken once, so the t macro has the same value for all queries and in each round.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (;;) {
        bool waiting = false;
        // Read before the round begins: a query still waiting when time runs out gets one more
        // round, which can use the answers that did arrive.
        const bool late = resolver.out_of_time();
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (done[i]) continue;
            const SpfQuery q = complete_query(queries[i]);
            SpfOutcome o;
            auto ip = read_address(q.ip);
            const std::string domain = strip_dot(q.domain);
            o.path.push_back(shown(domain));
            if (!ip) {
                o.result = SpfResult::permerror;
                o.problem = "not an IP address: " + shown(q.ip);
                done[i] = std::move(o);
                continue;
            }
            Evaluation e{resolver, limits, parsed, *ip, {}, std::move(o), spent[domain], ledger};
            e.ctx.sender = q.sender;
            // rfind() always finds an '@' here, because complete_query() has put one in where it
            // was missing.
            e.ctx.local_part = q.sender.substr(0, q.sender.rfind('@'));
            e.ctx.sender_domain = q.sender.substr(q.sender.rfind('@') + 1);
            e.ctx.domain = domain;
            e.ctx.ip = q.ip;
            e.ctx.helo = q.helo;
            e.ctx.timestamp = now;
            try {
                e.out.result = e.check(domain, false);
                done[i] = std::move(e.out);
            } catch (const Stop& s) {
                e.out.result = s.result;
                e.out.problem = s.problem;
                e.out.path.push_back(s.problem);
                done[i] = std::move(e.out);
            } catch (const Pending&) {
                // In a round that began in time, the attempt is dropped and `done[i]` stays empty,
                // so the next round starts this query afresh.
                if (!late) {
                    waiting = true;
                    continue;
                }
                e.out.result = SpfResult::temperror;
                e.out.problem = late_text(limits);
                e.out.path.push_back(e.out.problem);
                done[i] = std::move(e.out);
            }
        }
        if (!waiting) break;
        if (!resolver.run()) throw RunCancelled();
    }
    std::vector<SpfOutcome> out;
    out.reserve(done.size());
    // The loop ends only when no query is waiting, so each entry has its outcome.
    for (auto& d : done) out.push_back(std::move(*d));
    return out;
}

namespace {

// One pass over a domain's include tree. A missing answer leaves its branch unfilled and sets
// `waiting`, so a single pass queues all the questions it can reach; spf_tree() then builds the
// tree anew.
struct TreeWalk {
    Resolver& dns;
    bool last = false;  // the deadline passed or the budget is spent: what is missing stays missing
    // Counts the nodes of the whole pass, not of one branch, and so bounds the width of the tree
    // as well as its depth.
    std::size_t nodes = 0;
    bool waiting = false;

    const DnsAnswer* get(DnsType type, const std::string& name) {
        if (const DnsAnswer* a = dns.answer(type, name)) return a;
        if (!last) dns.ask(type, name);
        // Set even if ask() got the answer at once from the lookup cache; this pass goes on
        // without it and the next one picks it up.
        waiting = true;
        return nullptr;
    }

    // True when a name has no record of the asked kinds at all (a void lookup); false while unknown.
    bool is_void(std::initializer_list<DnsType> types, const std::string& name) {
        // The loop does not stop at the first type that has records, so the questions for all
        // types go out in the same pass. A failed lookup is not void, since it tells nothing about
        // the records.
        bool empty = true;
        for (DnsType t : types) {
            const DnsAnswer* a = get(t, name);
            if (!a || a->status == DnsStatus::ok || a->status == DnsStatus::failed) empty = false;
        }
        return empty;
    }

    // Fills in the node for node.domain, which the caller has set and put into `seen`. It adds the
    // cost of the node's own terms; the sums of the children are added by whoever made the node,
    // follow() or spf_tree().
    void fill(SpfTreeNode& node, std::set<std::string>& seen, int depth) {
        ++nodes;
        if (!valid_domain(node.domain)) {
            node.problem = "not a domain name";
            return;
        }
        const DnsAnswer* txt = get(DnsType::txt, node.domain);
        if (!txt) {
            if (last) node.problem = dns.out_of_time() ? "not checked: no answer in time" : std::string(SPF_BUDGET_SPENT);
            return;
        }
        if (txt->status == DnsStatus::failed) {
            node.problem = "DNS lookup failed: " + txt->error;
            return;
        }
        std::vector<std::string> found;
        for (const auto& r : txt->records)
            if (is_spf_record(r)) found.push_back(r);
        if (found.empty()) {
            node.problem = "no SPF record";
            // Void only when the name had no TXT record at all; a domain whose TXT records are
            // about other things does not count.
            if (txt->status != DnsStatus::ok) node.void_lookups = 1;
            return;
        }
        if (found.size() > 1) {
            node.problem = "more than one SPF record";
            return;
        }
        node.record = found.front();
        std::string error;
        auto rec = parse_spf_record(node.record, error);
        if (!rec) {
            node.problem = error;
            return;
        }
        auto follow = [&](const std::string& kind, const std::string& spec) {
            SpfTreeNode child;
            // The include or redirect is itself one lookup. If its record has an a and an mx term,
            // the child's cost comes to 3.
            child.cost = 1;
            if (spec.find('%') != std::string::npos) {
                // Depends on the sender or the IP: counted once, not followed.
                child.term = kind + spec;
                child.problem = "depends on the message (macros)";
            } else {
                // Lower case makes the loop test independent of how a record spells the name.
                child.domain = lower_ascii(strip_dot(spec));
                child.term = kind + child.domain;
                // `seen` holds the names above this one: a name met again is a loop.
                if (depth >= 10 || nodes >= MAX_TREE_NODES || seen.count(child.domain)) {
                    child.problem = "not followed: a loop, or too deep";
                } else {
                    seen.insert(child.domain);
                    fill(child, seen, depth + 1);
                    // Taken out again, so that a domain included from two separate branches is
                    // walked and counted in both.
                    seen.erase(child.domain);
                }
            }
            for (const auto& c : child.children) {
                child.cost += c.cost;
                child.void_lookups += c.void_lookups;
            }
            node.children.push_back(std::move(child));
        };
        // There is no sender to match, so the walk goes through all terms and counts each one, not
        // just those up to a match.
        for (const SpfTerm& t : rec->terms) {
            switch (t.mechanism) {
                case SpfMechanism::include: follow("include:", t.domain_spec); break;
                case SpfMechanism::a:
                case SpfMechanism::mx:
                case SpfMechanism::ptr:
                case SpfMechanism::exists: {
                    // Counted before the tests below, so terms whose name depends on macros still
                    // add their lookup.
                    ++node.cost;
                    const std::string name = t.domain_spec.empty() ? node.domain : strip_dot(t.domain_spec);
                    if (t.mechanism == SpfMechanism::ptr || name.find('%') != std::string::npos ||
                        !valid_domain(name))
                        break;
                    // With no sender IP to choose the family, an a term is void only if the name
                    // has neither A nor AAAA records. exists asks for A alone, as the evaluation
                    // does.
                    if (t.mechanism == SpfMechanism::mx ? is_void({DnsType::mx}, name)
                        : t.mechanism == SpfMechanism::exists ? is_void({DnsType::a}, name)
                                                              : is_void({DnsType::a, DnsType::aaaa}, name))
                        ++node.void_lookups;
                    break;
                }
                default: break;
            }
        }
        if (rec->redirect) follow("redirect=", *rec->redirect);
    }
};

}  // namespace

// Builds the tree in passes until no answer is missing, and throws RunCancelled when the resolver
// is cancelled. Once the deadline has passed or the budget is spent, one last pass asks nothing
// and marks the unanswered nodes as not checked.
SpfTreeNode spf_tree(const std::string& domain, Resolver& resolver) {
    for (;;) {
        TreeWalk walk{resolver, resolver.out_of_time() || resolver.budget_spent()};
        SpfTreeNode root;
        root.domain = lower_ascii(strip_dot(domain));
        root.term = root.domain;
        std::set<std::string> seen{root.domain};
        walk.fill(root, seen, 0);
        if (!walk.waiting || walk.last) {
            // The root has no parent to add up its children, so their sums are added here, and
            // only for the tree that is returned.
            for (const auto& c : root.children) {
                root.cost += c.cost;
                root.void_lookups += c.void_lookups;
            }
            return root;
        }
        if (!resolver.run()) throw RunCancelled();
    }
}

}  // namespace vk
