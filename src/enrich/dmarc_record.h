// A domain's DMARC record read as receivers read it today: each tag with its meaning, whether receivers use the
// record at all, and the report addresses with the authorisation records that other domains must publish.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

class Resolver;

/// One tag as published.
struct DmarcTag {
    std::string name;     ///< lower-case
    std::string value;
    std::string meaning;  ///< what it asks of receivers, in a few words
    std::string note;     ///< what is wrong with it, or that it is historic or unknown; empty when it is fine
    bool historic = false;  ///< pct, rf, ri: no longer part of DMARC; receivers that follow it ignore them
};

/// The DMARC record of a domain and whether receivers apply it.
struct DmarcRecordCheck {
    bool found = false;   ///< a TXT record starting with v=DMARC1 was published
    bool usable = false;  ///< receivers apply it
    std::string problem;  ///< why receivers ignore it, when they do
    std::string record;   ///< the record read, when there was exactly one
    std::vector<DmarcTag> tags;
};

/// Reads one record's "tag=value;" list. Never fails: a record receivers ignore comes back unusable with why.
DmarcRecordCheck parse_dmarc_record(std::string_view record);

/// Reads every TXT record at _dmarc.DOMAIN as receivers do: the ones not starting with "v=DMARC1" are not DMARC
/// records, and with two DMARC records receivers use neither.
DmarcRecordCheck check_dmarc_records(const std::vector<std::string>& txt_records);

/// At most this many report addresses have their authorisation looked up: the record is anyone's to fill.
inline constexpr std::size_t MAX_REPORT_ADDRESSES = 20;

/// One rua= or ruf= address, and whether the domain that receives its reports agreed to.
struct ReportAddress {
    std::string tag;      ///< "rua" or "ruf"
    std::string address;  ///< the mailbox, without "mailto:" and any "!size"
    std::string domain;   ///< its domain, lower-case
    bool external = false;  ///< at another organisational domain than the record's
    std::string status;   ///< for an external one: "authorised", "missing" or "failed"; else empty
    std::string error;    ///< why the lookup failed, when it failed
};

/// The mailto: addresses of the record's rua= and ruf= tags, in their order; at most MAX_REPORT_ADDRESSES.
std::vector<ReportAddress> report_addresses(const DmarcRecordCheck& check);

/// Looks up DOMAIN._report._dmarc.OTHER for each external address: a TXT record starting with "v=DMARC1" there
/// authorises it; none means receivers send that address nothing. A failed query is "failed", never "missing".
void look_up_report_authorisations(std::vector<ReportAddress>& addresses, std::string_view domain, Resolver& resolver);

}  // namespace vk
