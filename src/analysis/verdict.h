// What counts as a pass: the one definition the figures, the reasons and the changes all read.
#pragma once

#include "ingest/record.h"

namespace vk {

/// A DMARC pass: SPF or DKIM passed for a domain aligned with the From header.
inline bool dmarc_pass(const ReportRecord& r) { return r.spf_aligned || r.dkim_aligned; }

/// The receiver's SPF verdict was a pass (aligned or not).
inline bool spf_passed(const ReportRecord& r) { return r.spf_policy == "pass"; }

/// The receiver's DKIM verdict was a pass (aligned or not).
inline bool dkim_passed(const ReportRecord& r) { return r.dkim_policy == "pass"; }

}  // namespace vk
