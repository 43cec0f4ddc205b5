// The live SPF and DMARC TXT records of a domain, over DNS-over-HTTPS.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enrich/dkim_keys.h"
#include "enrich/dmarc_record.h"
#include "enrich/spf.h"

namespace vk {

/// Empty when no lookup was made; after a lookup both records are known, each a value or nothing.
/// A query that failed is not a record found missing: its failure text says why, and its value stays empty.
struct DnsRecords {
    bool looked_up = false;
    std::optional<std::string> spf;
    std::optional<std::string> dmarc;
    std::optional<std::string> spf_failure{};    ///< why the SPF query failed; absent when it was answered
    std::optional<std::string> dmarc_failure{};  ///< why the DMARC query failed; absent when it was answered
    std::optional<SpfTreeNode> spf_tree{};  ///< the live SPF record's include tree, when it was walked
    std::vector<DkimKeyCheck> dkim_keys{};  ///< the keys the reports' selectors name, when they were looked up
    std::optional<DmarcRecordCheck> dmarc_check{};   ///< the DMARC record as receivers read it, when it was answered
    std::vector<ReportAddress> report_addresses{};  ///< its rua= and ruf= addresses, external ones checked

    bool empty() const { return !looked_up; }
};

/// Looks up "v=spf1" at `domain` and "v=DMARC1" at "_dmarc.{domain}"; empty for no domain or "all domains".
/// A raised `cancel` ends a query in flight within a moment with HttpCancelled.
DnsRecords fetch_dns_records(const std::optional<std::string>& domain, std::string_view host,
                             const std::atomic<bool>* cancel = nullptr);

}  // namespace vk
