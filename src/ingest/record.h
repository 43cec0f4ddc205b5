// ReportRecord and its auth results: one flattened row of a DMARC aggregate report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vk {

/// One <spf> element under <auth_results>.
struct SpfAuthResult {
    std::string domain;
    std::string scope = "mfrom";
    std::string result = "none";
};

/// One <dkim> element under <auth_results>.
struct DkimAuthResult {
    std::string domain;
    std::string selector;
    std::string result = "none";
};

/// One <reason> under <policy_evaluated>: why the receiver applied a policy other than the published one.
struct PolicyOverride {
    std::string type;
    std::string comment;
};

/// One report <record>, with its report's metadata copied in and alignment recomputed.
struct ReportRecord {
    std::string source_file;
    std::string reporting_org = "unknown";
    std::string reporting_email;
    std::string report_id;
    std::string date;
    std::string date_begin;
    std::string date_end;
    std::string published_domain = "unknown";
    std::string policy = "none";
    std::string pct = "100";
    std::string adkim = "r";
    std::string aspf = "r";
    std::string header_from;
    std::string envelope_from;
    std::string source_ip = "unknown";
    std::int64_t count = 0;
    std::string disposition = "none";
    std::string dkim_policy = "none";
    std::string spf_policy = "none";
    bool spf_aligned = false;
    bool dkim_aligned = false;
    std::vector<SpfAuthResult> spf_details;
    std::vector<DkimAuthResult> dkim_details;
    std::vector<PolicyOverride> overrides;  ///< the receiver's <reason> elements, in document order
};

}  // namespace vk
