// ReportRecord and its auth results: one flattened row of a DMARC aggregate report, sharing its report's metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_store.h"

namespace vk {

/// One <spf> element under <auth_results>; its texts are kept by the record's report.
struct SpfAuthResult {
    std::string_view domain;
    std::string_view scope = "mfrom";
    std::string_view result = "none";
};

/// One <dkim> element under <auth_results>; its texts are kept by the record's report.
struct DkimAuthResult {
    std::string_view domain;
    std::string_view selector;
    std::string_view result = "none";
};

/// One <reason> under <policy_evaluated>: why the receiver applied a policy other than the published one; its
/// texts are kept by the record's report.
struct PolicyOverride {
    std::string_view type;
    std::string_view comment;
};

/// The report-level values of one document, shared by all of its records, and the store that keeps their texts.
struct ReportMeta {
    std::string source_file;
    std::string reporting_org = "unknown";
    std::string reporting_email;
    std::string report_id;
    std::string date;
    std::string date_begin;
    std::string date_end;
    std::int64_t begin_time = -1;  ///< start of the date range, seconds since the epoch; -1 when unknown
    std::int64_t end_time = -1;    ///< end of the date range, seconds since the epoch; -1 when unknown
    std::string published_domain = "unknown";
    std::string policy = "none";
    std::string sp;  ///< the published subdomain policy; empty when the report gives none
    std::string pct = "100";
    std::string adkim = "r";
    std::string aspf = "r";
    /// Holds the texts that the records' views point at; each distinct text of a document is kept once.
    TextStore texts;
    /// The auth results of every record, which the records' lists view.
    std::vector<SpfAuthResult> spf_results;
    std::vector<DkimAuthResult> dkim_results;
    /// The receivers' <reason> elements of every record, which the records' lists view.
    std::vector<PolicyOverride> overrides;
};

/// One report <record> with alignment recomputed. Its texts and auth results are views of what its report keeps
/// (or of static literals), so a record owns no memory of its own and stays valid while it holds its report.
struct ReportRecord {
    std::shared_ptr<const ReportMeta> report;
    std::string_view header_from;
    std::string_view envelope_from;
    std::string_view source_ip = "unknown";
    std::int64_t count = 0;
    std::string_view disposition = "none";
    std::string_view dkim_policy = "none";
    std::string_view spf_policy = "none";
    bool spf_aligned = false;
    bool dkim_aligned = false;
    std::span<const SpfAuthResult> spf_details;
    std::span<const DkimAuthResult> dkim_details;
    std::span<const PolicyOverride> overrides;  ///< the receiver's <reason> elements, in document order
};

}  // namespace vk
