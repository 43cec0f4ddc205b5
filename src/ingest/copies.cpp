#include "ingest/copies.h"

#include <glib.h>

#include <cstdint>
#include <memory>

namespace vk {
namespace {

/// Feeds values to a SHA-256 with a length before each text, so no two different lists of fields hash alike.
class Hasher {
public:
    Hasher() : sum_(g_checksum_new(G_CHECKSUM_SHA256), &g_checksum_free) {}

    void text(std::string_view s) {
        number(s.size());
        g_checksum_update(sum_.get(), reinterpret_cast<const guchar*>(s.data()), static_cast<gssize>(s.size()));
    }
    void number(std::uint64_t v) {
        // Little-endian bytes written by hand, so the digest is the same on every machine.
        guchar bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<guchar>(v >> (8 * i));
        g_checksum_update(sum_.get(), bytes, sizeof bytes);
    }
    std::string hex() const { return g_checksum_get_string(sum_.get()); }

private:
    std::unique_ptr<GChecksum, void (*)(GChecksum*)> sum_;
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string report_org_key(std::string_view reporting_org) {
    while (!reporting_org.empty() && is_ascii_space(reporting_org.front())) reporting_org.remove_prefix(1);
    while (!reporting_org.empty() && is_ascii_space(reporting_org.back())) reporting_org.remove_suffix(1);
    std::string key(reporting_org);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::string report_digest(const ReportMeta& meta, std::span<const ReportRecord> records) {
    Hasher h;
    // The digest is stored by the history; a change of what it covers needs a new tag.
    h.text("velmorakist report digest 1");
    h.text(report_org_key(meta.reporting_org));
    h.text(meta.date_begin);
    h.text(meta.date_end);
    h.text(meta.published_domain);
    h.text(meta.policy);
    h.text(meta.pct);
    h.text(meta.adkim);
    h.text(meta.aspf);
    h.number(records.size());
    for (const ReportRecord& r : records) {
        h.text(r.header_from);
        h.text(r.envelope_from);
        h.text(r.source_ip);
        h.number(static_cast<std::uint64_t>(r.count));
        h.text(r.disposition);
        h.text(r.dkim_policy);
        h.text(r.spf_policy);
        h.number((r.spf_aligned ? 1u : 0u) | (r.dkim_aligned ? 2u : 0u));
        h.number(r.spf_details.size());
        for (const SpfAuthResult& s : r.spf_details) {
            h.text(s.domain);
            h.text(s.scope);
            h.text(s.result);
        }
        h.number(r.dkim_details.size());
        for (const DkimAuthResult& d : r.dkim_details) {
            h.text(d.domain);
            h.text(d.selector);
            h.text(d.result);
        }
        h.number(r.overrides.size());
        for (const PolicyOverride& o : r.overrides) {
            h.text(o.type);
            h.text(o.comment);
        }
    }
    return h.hex();
}

}  // namespace vk
