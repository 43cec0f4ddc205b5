// DKIM key records: their tags and key sizes read from real keys OpenSSL makes, and the live lookup against NSD.
#include "enrich/dkim_keys.h"

#include <gtest/gtest.h>

#include "enrich/dkim_test_keys.h"
#include "enrich/nsd_server.h"
#include "enrich/resolver.h"

namespace vk {
namespace {

using vk::testing::keys;
using vk::testing::txt_line;

// Runs the parser alone, without DNS. The keys come as base64 text from the shared test key map.
TEST(DkimKeyRecord, TagsAndKeySizes) {
    const auto& k = keys();
    // A TXT record's strings are joined with nothing between them; a publisher may still fold p= with spaces.
    std::string folded = k.at("rsa2048");
    // Both places fall inside the key, as a 2048-bit RSA public key takes 392 base64 characters.
    // The parser has to drop spaces and tabs before decoding.
    folded.insert(100, " ");
    folded.insert(200, "\t ");
    // The defaults suit a revoked key: a row giving only record and rating expects 0 bits, no test
    // flag and no problem text.
    struct Case {
        std::string record;
        DkimKeyRating rating;
        int bits = 0;
        bool testing = false;
        std::string_view problem = "";
    };
    // RSA keys are rated by size: 512 bits is broken, 1024 weak, 2048 and 4096 good, while a
    // 256-bit Ed25519 key is good. t= is a colon-separated list, so s:y sets the test flag and s
    // alone does not. The RSA key cut to 200 characters is still valid base64, as 200 divides by
    // 4, so it fails later, when the 150 bytes are read as a key. The wrapped Ed25519 key has 44
    // bytes because 12 bytes of header precede the 32 of the key.
    const Case cases[] = {
        {"v=DKIM1; k=rsa; p=" + k.at("rsa2048"), DkimKeyRating::good, 2048},
        {"p=" + k.at("rsa4096"), DkimKeyRating::good, 4096},  // v= and k= are optional
        {"v=DKIM1; p=" + folded, DkimKeyRating::good, 2048},
        {"v=DKIM1; k=RSA; h=sha256; s=email; p=" + k.at("rsa1024"), DkimKeyRating::weak, 1024},
        {"v=DKIM1; p=" + k.at("rsa512"), DkimKeyRating::broken, 512},
        {"v=DKIM1; k=ed25519; p=" + k.at("ed25519"), DkimKeyRating::good, 256},
        {"v=DKIM1; k=rsa; p=", DkimKeyRating::revoked},
        {"v=DKIM1; p=;", DkimKeyRating::revoked},
        {"v=DKIM1; t=y; p=" + k.at("rsa2048"), DkimKeyRating::good, 2048, true},
        {"v=DKIM1; t=s:y; p=" + k.at("rsa1024"), DkimKeyRating::weak, 1024, true},
        {"v=DKIM1; t=s; p=" + k.at("rsa2048"), DkimKeyRating::good, 2048, false},
        // What receivers cannot use.
        {"v=DKIM1; k=rsa", DkimKeyRating::invalid, 0, false, "no key (p= is missing)"},
        {"k=rsa; v=DKIM1; p=" + k.at("rsa2048"), DkimKeyRating::invalid, 0, false, "v= must come first and be DKIM1"},
        {"v=DKIM2; p=" + k.at("rsa2048"), DkimKeyRating::invalid, 0, false, "v= must come first and be DKIM1"},
        {"v=DKIM1; p=abc; p=" + k.at("rsa2048"), DkimKeyRating::invalid, 0, false, "the tag p= appears twice"},
        {"v=DKIM1; p=not*base64!", DkimKeyRating::invalid, 0, false, "the key (p=) is not base64"},
        {"p=====", DkimKeyRating::invalid, 0, false, "the key (p=) is not base64"},  // all padding
        {"p=AB==CD==", DkimKeyRating::invalid, 0, false, "the key (p=) is not base64"},
        {"v=DKIM1; p=" + k.at("rsa2048").substr(0, 200), DkimKeyRating::invalid, 0, false,
         "the key (p=) is not an RSA public key"},
        {"v=DKIM1; p=" + k.at("ec"), DkimKeyRating::invalid, 0, false, "the key (p=) is not an RSA public key"},
        {"v=DKIM1; k=ed25519; p=" + k.at("ed25519-spki"), DkimKeyRating::invalid, 0, false,
         "an Ed25519 key is 32 bytes, this one 44"},
        {"v=DKIM1; k=dsa; p=" + k.at("rsa2048"), DkimKeyRating::invalid, 0, false, "unknown key type k=dsa"},
        {"v=DKIM1; garbage; p=" + k.at("rsa2048"), DkimKeyRating::invalid, 0, false, "a tag without '=': garbage"},
        {"v=DKIM1; p=" + std::string(20000, 'A'), DkimKeyRating::invalid, 0, false, "the record is over 16384 bytes"},
    };
    for (const Case& c : cases) {
        // Shortened because records carry whole keys, and one is over 20,000 characters long.
        SCOPED_TRACE(c.record.substr(0, 60));
        const DkimKeyRecord r = parse_dkim_key(c.record);
        // Compared as words so that a failure prints readable ratings.
        EXPECT_EQ(rating_word(r.rating), rating_word(c.rating));
        EXPECT_EQ(r.bits, c.bits);
        EXPECT_EQ(r.testing, c.testing);
        EXPECT_EQ(r.problem, c.problem);
    }
}

// Asks a real name server and separates three outcomes that are easily mixed up: a revoked key is
// published empty, a missing one has no record, and a failed lookup says nothing about the key.
TEST(DkimKeyLookup, EachKeyRatedAndFailureNeverReadAsMissing) {
    const auto& k = keys();
    vk::testing::TempDir dir;
    // The zone has a selector for each outcome it can answer. "absent" is left out on purpose, so
    // the server denies that name.
    vk::testing::NsdServer nsd(
        dir.path,
        {{"example.com",
          txt_line("strong._domainkey", "v=DKIM1; k=rsa; p=" + k.at("rsa2048")) +
              txt_line("old._domainkey", "v=DKIM1; p=" + k.at("rsa1024")) +
              txt_line("tiny._domainkey", "v=DKIM1; p=" + k.at("rsa512")) +
              txt_line("ed._domainkey", "v=DKIM1; k=ed25519; p=" + k.at("ed25519")) +
              txt_line("gone._domainkey", "v=DKIM1; p=") +
              txt_line("trial._domainkey", "v=DKIM1; t=y; p=" + k.at("rsa2048")) +
              // A verification token beside the key: the key is still found.
              txt_line("shared._domainkey", "google-site-verification=abc") +
              txt_line("shared._domainkey", "v=DKIM1; p=" + k.at("rsa2048")) +
              "nokey._domainkey A 192.0.2.1\n"}});
    ResolverConfig cfg;
    // Only the local server is asked, so the results do not depend on outside DNS.
    cfg.servers = {nsd.server()};
    cfg.wait = std::chrono::milliseconds(1500);
    Resolver resolver(cfg);
    struct Case {
        const char* selector;
        const char* domain;
        const char* status;
        int bits;
        bool testing;
    };
    const Case cases[] = {
        {"strong", "example.com", "good", 2048, false},  {"old", "example.com", "weak", 1024, false},
        {"tiny", "example.com", "broken", 512, false},   {"ed", "example.com", "good", 256, false},
        {"gone", "example.com", "revoked", 0, false},    {"trial", "example.com", "good", 2048, true},
        {"shared", "example.com", "good", 2048, false},  {"absent", "example.com", "missing", 0, false},
        {"nokey", "example.com", "missing", 0, false},   // the name exists, with no TXT record
        {"strong", "example.net", "failed", 0, false},  // NSD refuses a zone it does not serve
    };
    std::vector<DkimKeyCheck> checks;
    for (const Case& c : cases) {
        // The reference is used only within this round, since the next emplace_back may move the
        // elements. Checks are added in the order of the cases because the loop below pairs them
        // by index.
        DkimKeyCheck& check = checks.emplace_back();
        check.selector = c.selector;
        check.domain = c.domain;
    }
    // Takes selector and domain from each check and fills in status, key, record and error in
    // place.
    look_up_dkim_keys(checks, resolver);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].selector) + "._domainkey." + cases[i].domain);
        EXPECT_EQ(checks[i].status, cases[i].status);
        EXPECT_EQ(checks[i].key.bits, cases[i].bits);
        EXPECT_EQ(checks[i].key.testing, cases[i].testing);
        // An error text is present exactly when the status is "failed"; missing and revoked keys
        // are answers, not errors. The string_view makes this compare characters, where two plain
        // pointers would compare addresses.
        EXPECT_EQ(checks[i].error.empty(), std::string_view(cases[i].status) != "failed") << checks[i].error;
    }
    // Index 6 is the "shared" selector, so a case inserted before it shifts this number. The
    // record kept must be the key, not the verification token published beside it; rfind at
    // position 0 tests the prefix.
    EXPECT_EQ(checks[6].record.rfind("v=DKIM1; p=", 0), 0u) << checks[6].record;
}

}  // namespace
}  // namespace vk
