/*
 * Pins down the domain rules that filtering and alignment depend on, as tables of inputs and
 * results. One test reduces a name to its registrable domain, one decides whether a domain falls
 * under a filter, and one compares two identifiers in strict and relaxed mode. The inputs mix
 * case, spaces, dots and "@" because the functions are expected to normalise what they are given.
 */
#include "ingest/domains.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

// "Mail.Example.CO.UK." is lower-cased and loses its final dot; co.uk is a public suffix, so one
// more label is kept, giving example.co.uk. A name that is itself a suffix, or has one label,
// comes back whole, and one of dots alone becomes empty.
TEST(OrgDomain, NormalisesAndTakesTheRegistrableDomain) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"Mail.Example.CO.UK.", "example.co.uk"},
        {"shop.co.uk", "shop.co.uk"},
        {"co.uk", "co.uk"},
        {"@example.com", "example.com"},
        {"a.b.c.example.com", "example.com"},
        {"sub.example.com.au", "example.com.au"},
        {"localhost", "localhost"},
        {"", ""},
        {"  @@Example.ORG..  ", "example.org"},
        {"\t mail.example.com\n", "example.com"},
        {"...", ""},
        // Suffixes the old two-label table got wrong.
        {"mail.x.co.kr", "x.co.kr"},
        {"x.co.kr", "x.co.kr"},
        {"b.a.gov.uk", "a.gov.uk"},
        {"www.city.kawasaki.jp", "city.kawasaki.jp"},
        {"gov.uk", "gov.uk"},
        // Unknown top-level domains fall back to the last two labels.
        {"host.corp.internal", "corp.internal"},
        // Non-ASCII names are lower-cased by code point.
        {"POST.BÜCHER.DE", "bücher.de"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, org_domain(c.in)) << c.in;
}

TEST(DomainFilter, MatchesTheDomainAndItsSubdomainsOnly) {
    const struct {
        const char* domain;
        const char* filter;
        bool kept;
    } cases[] = {
        {"example.com", "example.com", true},
        {"mail.example.com", "example.com", true},
        {"a.b.EXAMPLE.com", "Example.COM", true},
        {" example.com. ", "example.com", true},
        {"example.com", "  example.com.\t", true},
        {"example.com. \u00a0", "example.com", true},  // white space and dots mixed at the end
        {"example.com-7.attacker.test", "example.com", false},
        {"notexample.com", "example.com", false},
        {"example.com.attacker.test", "example.com", false},
        {"example.co", "example.com", false},
        {"com", "example.com", false},
        {".example.com", "example.com", true},
        {"example.com", "com", true},
        {"", "example.com", false},
        {"example.com", "", false},  // an empty filter is no filter, and matches by no domain
        {"POST.BÜCHER.DE", "bücher.de", true},
        {"xbücher.de", "bücher.de", false},
    };
    // The filter goes through filter_domain first; the domain is passed raw, so domain_matches has
    // to normalise that side itself.
    for (const auto& c : cases)
        EXPECT_EQ(c.kept, domain_matches(c.domain, filter_domain(c.filter))) << c.domain << " / " << c.filter;
}

// Strict mode drops case, outer spaces and "@" but still tells "example.com." from "example.com";
// relaxed mode does not. Relaxed results follow the registrable domain: a.example.co.uk and
// b.example.co.uk share example.co.uk, while a.co.uk and b.co.uk are two owners.
TEST(DomainsAlign, StrictAndRelaxed) {
    const struct {
        const char* a;
        const char* b;
        bool strict;
        bool want;
    } cases[] = {
        {"mail.example.com", "example.com", true, false},
        {"Example.COM", "example.com", true, true},
        {" @example.com ", "example.com", true, true},
        {"example.com.", "example.com", true, false},
        {"example.com.", "example.com", false, true},
        {"a.example.co.uk", "b.example.co.uk", false, true},
        {"a.co.uk", "b.co.uk", false, false},
        {"mail.example.com", "example.com", false, true},
        {"example.com", "example.org", false, false},
        // Distinct owners under a public suffix never align (x.co.kr / y.co.kr used to).
        {"x.co.kr", "y.co.kr", false, false},
        {"a.github.io", "b.github.io", false, false},
        // An empty identifier names no domain.
        {"", "", true, false},
        {"", "", false, false},
        {"  ", "@", true, false},
        {"", "example.com", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, domains_align(c.a, c.b, c.strict)) << c.a << " / " << c.b << " strict=" << c.strict;
}

}  // namespace
}  // namespace vk
