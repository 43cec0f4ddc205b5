/*
 * Splits a DKIM key record into its tags and grades the public key it carries. parse_dkim_key
 * walks the text tag by tag and returns at the first fault with the reason in `problem`, the
 * rating then still being the default `invalid`. Only a record read to its end with a p= tag
 * reaches rate(), which decodes the key and sets its rating. The key is judged after the last tag,
 * so k= may stand before or after p=.
 */
#include "enrich/dkim_key.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "common/format.h"
#include "common/text.h"

namespace vk {

namespace {

// A published key is a few hundred bytes; past this the record is refused before any decoding.
constexpr std::size_t MAX_KEY_TEXT = 16384;

// Base64 with the folding white space a TXT record may carry; nothing when a character is not of the alphabet.
bool decode_base64(std::string_view text, std::vector<unsigned char>& out) {
    std::string clean;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean.push_back(c);
    // Only padded base64 passes: its length, white space removed, must be a multiple of four.
    if (clean.empty() || clean.size() % 4 != 0) return false;
    // Four characters give three bytes; the extra byte holds the NUL that EVP_DecodeBlock writes
    // after the data.
    out.assign(clean.size() / 4 * 3 + 1, 0);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts the padding as zero bytes; more than two '=' is not base64.
    std::size_t pad = 0;
    while (pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
    // A '=' before the final run is refused too: "AB=C" has pad 0 and its '=' at 2, which is below
    // 4. Without any '=', find gives npos, which is never below.
    if (pad > 2 || clean.find('=') < clean.size() - pad) return false;
    // For example, 44 characters ending in one '=' decode to 33 bytes, and dropping the padding
    // byte leaves 32.
    out.resize(static_cast<std::size_t>(n) - pad);
    return true;
}

void rate(DkimKeyRecord& r, std::string_view p) {
    // Must come before the decoding, which refuses empty text; a revoked key is thus reported as
    // such whatever its k= says.
    if (p.empty()) {
        r.rating = DkimKeyRating::revoked;
        return;
    }
    std::vector<unsigned char> der;
    if (!decode_base64(p, der)) {
        r.problem = "the key (p=) is not base64";
        return;
    }
    if (r.key_type == "ed25519") {
        // RFC 8463: the bare 32-byte public key, not a SubjectPublicKeyInfo.
        if (der.size() != 32) {
            r.problem = "an Ed25519 key is 32 bytes, this one " + std::to_string(der.size());
            return;
        }
        r.bits = 256;
        r.rating = DkimKeyRating::good;
        return;
    }
    if (r.key_type != "rsa") {
        r.problem = "unknown key type k=" + r.key_type;
        return;
    }
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy of the start of `der`.
    const unsigned char* at = der.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size())),
                                                            &EVP_PKEY_free);
    // k=rsa is only the record's claim; the decoded key may be of another type.
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
        r.problem = "the key (p=) is not an RSA public key";
        return;
    }
    r.bits = EVP_PKEY_get_bits(key.get());
    // 1023 bits is broken, 1024 to 2047 weak, 2048 and up good.
    r.rating = r.bits < 1024 ? DkimKeyRating::broken : r.bits < 2048 ? DkimKeyRating::weak : DkimKeyRating::good;
}

}  // namespace

std::string_view rating_word(DkimKeyRating rating) {
    switch (rating) {
        case DkimKeyRating::good: return "good";
        case DkimKeyRating::weak: return "weak";
        case DkimKeyRating::broken: return "broken";
        case DkimKeyRating::revoked: return "revoked";
        case DkimKeyRating::invalid: break;
    }
    return "invalid";
}

DkimKeyRecord parse_dkim_key(std::string_view txt) {
    DkimKeyRecord r;
    r.key_type = "rsa";
    if (txt.size() > MAX_KEY_TEXT) {
        r.problem = "the record is over " + std::to_string(MAX_KEY_TEXT) + " bytes";
        return r;
    }
    // `has_p` tells an absent p= (invalid) from an empty one (revoked); `p` alone is empty in both
    // cases.
    bool has_p = false, first = true;
    std::string_view p;
    std::vector<std::string> seen;
    while (!txt.empty()) {
        const std::size_t semi = txt.find(';');
        const std::string_view item = trim_folding_space(txt.substr(0, semi));
        txt = semi == std::string_view::npos ? std::string_view() : txt.substr(semi + 1);
        // Empty items, as after a closing ';', are skipped, but they count as a position:
        // ";v=DKIM1" is refused.
        if (item.empty()) {
            first = false;
            continue;
        }
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            r.problem = "a tag without '=': " + std::string(cp_prefix(item, 40));
            return r;
        }
        const std::string tag(trim_folding_space(item.substr(0, eq)));
        const std::string_view value = trim_folding_space(item.substr(eq + 1));
        // Names are compared with their case, and unknown tags count as well, though their values
        // are otherwise ignored.
        for (const std::string& s : seen)
            if (s == tag) {
                r.problem = "the tag " + std::string(cp_prefix(tag, 20)) + "= appears twice";
                return r;
            }
        seen.push_back(tag);
        if (tag == "v") {
            // RFC 6376 3.6.1: v= is optional, but when present it comes first and says DKIM1.
            if (!first || value != "DKIM1") {
                r.problem = "v= must come first and be DKIM1";
                return r;
            }
            r.version = value;
        } else if (tag == "k") {
            r.key_type = lower_ascii(value);
        } else if (tag == "h") {
            r.hashes = value;
        } else if (tag == "s") {
            r.services = value;
        } else if (tag == "t") {
            r.flags = value;
            // The flags are separated by colons: "s:y" is read as "s", then "y", and the second
            // sets `testing`.
            for (std::string_view rest = value; !rest.empty();) {
                const std::size_t colon = rest.find(':');
                if (trim_folding_space(rest.substr(0, colon)) == "y") r.testing = true;
                rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            }
        } else if (tag == "p") {
            has_p = true;
            p = value;
        }
        first = false;
    }
    if (!has_p) {
        r.problem = "no key (p= is missing)";
        return r;
    }
    rate(r, p);
    return r;
}

}  // namespace vk
