// A DKIM key record (the TXT record at SELECTOR._domainkey.DOMAIN) read into its tags, and how strong its key is.
#pragma once

#include <string>
#include <string_view>

namespace vk {

/// How a published key stands: good (RSA of 2048 bits or more, Ed25519), weak (RSA under 2048), broken (RSA under
/// 1024, which can be factored), revoked (empty p=), invalid (a record receivers cannot use).
enum class DkimKeyRating { good, weak, broken, revoked, invalid };

/// "good", "weak", "broken", "revoked" or "invalid".
std::string_view rating_word(DkimKeyRating rating);

/// One key record's tags as published, and what its key is.
struct DkimKeyRecord {
    std::string version;   ///< v=, empty when absent
    std::string key_type;  ///< k=, lower-cased; "rsa" when absent
    std::string hashes;    ///< h=
    std::string services;  ///< s=
    std::string flags;     ///< t=
    bool testing = false;  ///< t= holds the flag y: receivers treat failures as success
    int bits = 0;          ///< the key's size, when it could be read
    DkimKeyRating rating = DkimKeyRating::invalid;
    std::string problem;   ///< why it is invalid, when it is
};

/// Reads a key record's "tag=value;" list. Never fails: a record receivers would refuse comes back invalid with
/// its problem said.
DkimKeyRecord parse_dkim_key(std::string_view txt);

}  // namespace vk
