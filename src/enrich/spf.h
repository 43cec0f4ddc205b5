// SPF as RFC 7208 defines it: the record parser, the macro expander and check_host() over the run's resolver.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ordered_map.h"
#include "enrich/resolver.h"

namespace vk {

/// The seven results of check_host().
enum class SpfResult { none, neutral, pass, fail, softfail, temperror, permerror };

/// "none", "neutral", "pass", "fail", "softfail", "temperror" or "permerror".
constexpr std::string_view spf_result_word(SpfResult result) {
    switch (result) {
        case SpfResult::none: return "none";
        case SpfResult::neutral: return "neutral";
        case SpfResult::pass: return "pass";
        case SpfResult::fail: return "fail";
        case SpfResult::softfail: return "softfail";
        case SpfResult::temperror: return "temperror";
        case SpfResult::permerror: return "permerror";
    }
    return "none";
}

enum class SpfMechanism { all, include, a, mx, ptr, ip4, ip6, exists };

/// One directive of a record, as parsed.
struct SpfTerm {
    char qualifier = '+';
    SpfMechanism mechanism = SpfMechanism::all;
    std::string domain_spec;  ///< unexpanded; empty means the current domain (a, mx, ptr)
    std::array<unsigned char, 16> network{};  ///< ip4 (first 4 bytes) and ip6
    int cidr4 = 32;
    int cidr6 = 128;
    std::string text;  ///< the term as written
};

/// A parsed record: its directives in order and the two modifiers RFC 7208 defines.
struct SpfRecord {
    std::vector<SpfTerm> terms;
    std::optional<std::string> redirect;
    std::optional<std::string> exp;
};

/// Parses a record ("v=spf1 ..."); nothing, with `error` saying why, on any syntax error.
std::optional<SpfRecord> parse_spf_record(std::string_view text, std::string& error);

/// True when a TXT text is an SPF record: "v=spf1" (any case) alone or followed by a space.
bool is_spf_record(std::string_view text);

/// What the macros of section 7 stand for in one evaluation.
struct SpfMacroContext {
    std::string sender;         ///< s: local-part@domain
    std::string local_part;     ///< l
    std::string sender_domain;  ///< o
    std::string domain;         ///< d: the current domain
    std::string ip;             ///< the connecting IP, as text
    std::string helo;           ///< h
    std::string validated = "unknown";  ///< p
    std::string receiver = "unknown";   ///< r
    std::int64_t timestamp = 0;         ///< t
};

/// Expands a macro-string; nothing, with `error` saying why, on bad syntax. `explanation` allows c, r and t and
/// spaces, as an exp= text does. The output is bounded, however the input repeats its macros.
std::optional<std::string> expand_spf_macros(std::string_view spec, const SpfMacroContext& ctx, bool explanation,
                                             std::string& error);

/// DNS questions one run of live checks may send, and bytes of answers it may take in, whatever the records say:
/// a record's macros can name a fresh host for every IP checked.
inline constexpr std::size_t SPF_QUERIES_PER_RUN = 20000;
inline constexpr std::size_t SPF_ANSWER_BYTES_PER_RUN = 32u << 20;

/// The problem of an evaluation left undone because a lookup budget was spent.
inline constexpr std::string_view SPF_BUDGET_SPENT = "not checked: lookup budget spent";

/// The limits of section 4.6.4, the overall time limit, and what the evaluations of one domain may ask.
struct SpfLimits {
    int lookups = 10;
    int void_lookups = 2;
    int names_per_lookup = 10;  ///< addresses looked up per mx or ptr
    std::chrono::milliseconds time_limit{20000};
    std::size_t queries_per_domain = 10000;          ///< new questions the checks of one domain may send
    std::size_t answer_bytes_per_domain = 8u << 20;  ///< bytes of the answers to those questions
};

/// One question for check_host(): the connecting IP, the domain to check, the sender and the HELO name.
struct SpfQuery {
    std::string ip;
    std::string domain;
    std::string sender;  ///< an address or a bare domain; empty means postmaster@helo
    std::string helo;
};

/// One answer of check_host(), with the path that decided it.
struct SpfOutcome {
    SpfResult result = SpfResult::none;
    std::vector<std::string> path;  ///< "example.com", "include:_spf.example.net", "ip4:192.0.2.0/24 matched"
    int lookups = 0;
    int void_lookups = 0;
    std::string explanation;  ///< the exp= text, on a fail
    std::string problem;      ///< why, for none, temperror and permerror
};

/// The path as one line: its steps joined by " → ".
inline std::string spf_path_text(const SpfOutcome& outcome) {
    std::string out;
    for (const std::string& step : outcome.path) out += (out.empty() ? "" : " \u2192 ") + step;
    return out;
}

/// The sender and domain a query stands for: an empty sender becomes postmaster@helo, a bare domain
/// postmaster@domain; an empty `domain` takes the sender's.
SpfQuery complete_query(SpfQuery query);

/// check_host() for every query, their DNS questions in flight together on `resolver`, answers in query order.
/// Past the time limit (or the resolver's own deadline, when sooner) an evaluation still waiting is a temperror,
/// and so is one whose domain or resolver has spent its lookup budget. Throws RunCancelled when the resolver's
/// cancel flag stops it.
std::vector<SpfOutcome> check_hosts(std::span<const SpfQuery> queries, Resolver& resolver,
                                    const SpfLimits& limits = {});

/// The live result of one reported IP: the domain it was checked against (its envelope-from) and the outcome.
struct SpfLiveIp {
    std::string domain;
    SpfOutcome outcome;
};

/// IP text to its live result, for the IPs that failed SPF in the reports.
using SpfLiveMap = OrderedMap<std::string, SpfLiveIp>;

/// One node of a domain's SPF tree: the record behind an include or redirect, or the domain's own.
struct SpfTreeNode {
    std::string term;    ///< "example.com", "include:_spf.example.net" or "redirect=_spf.example.com"
    std::string domain;
    std::string record;  ///< empty when there is none
    int cost = 0;        ///< lookups this term causes: itself (1, but 0 for the root) and every lookup under it
    int void_lookups = 0;  ///< names under it that had no record at all
    std::string problem;   ///< a missing or broken record, a failed lookup
    std::vector<SpfTreeNode> children;
};

/// The include tree of `domain`'s SPF record with the lookups each part costs (terms whose names hold macros
/// cannot be followed and count once). Past the resolver's deadline or budget, what is unanswered is left with a
/// problem saying so. Throws RunCancelled when the resolver's cancel flag stops it.
SpfTreeNode spf_tree(const std::string& domain, Resolver& resolver);

}  // namespace vk
