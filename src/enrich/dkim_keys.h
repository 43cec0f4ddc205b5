// The DKIM keys the reports' selectors name, looked up live and rated.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "enrich/dkim_key.h"

namespace vk {

class Resolver;

/// At most this many selectors are looked up per run: the reports, anyone's to write, choose them.
inline constexpr std::size_t MAX_DKIM_SELECTORS = 50;

/// One selector of one signing domain, and what its record holds now.
struct DkimKeyCheck {
    std::string selector;
    std::string domain;                ///< the d= domain, lower-case
    std::string status;                ///< a rating word, or "missing" (no record) or "failed" (no answer)
    DkimKeyRecord key;                 ///< the record read, when one was found
    std::string record;                ///< the record's text, when one was found
    std::string error;                 ///< why the lookup failed, when it failed
    std::vector<std::string> signers;  ///< the senders whose reports carry this selector
};

/// Looks up SELECTOR._domainkey.DOMAIN for each check (status still empty) and fills in what it found. A failed
/// query is "failed", never "missing"; only an answer that the name has no TXT record is "missing".
void look_up_dkim_keys(std::vector<DkimKeyCheck>& checks, Resolver& resolver);

}  // namespace vk
