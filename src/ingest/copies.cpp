#include "ingest/copies.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "common/text.h"

namespace vk {
namespace {

/// Feeds values to a SHA-256 with a length before each text, so no two different lists of fields hash alike.
/// Values are gathered in a buffer and hashed in blocks: one call per field would cost more than the hash.
class Hasher {
public:
    Hasher() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
        buffer_.reserve(kBlock + 256);
    }

    void text(std::string_view s) {
        number(s.size());
        if (s.size() >= kBlock) {
            flush();
            update(s);
            return;
        }
        buffer_.append(s);
        if (buffer_.size() >= kBlock) flush();
    }
    void number(std::uint64_t v) {
        // Little-endian bytes written by hand, so the digest is the same on every machine.
        char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<unsigned char>(v >> (8 * i)));
        buffer_.append(bytes, sizeof bytes);
    }
    std::string hex() {
        flush();
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), sum, &n) != 1) throw std::runtime_error("SHA-256 failed");
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < n; ++i) {
            out += digits[sum[i] >> 4];
            out += digits[sum[i] & 15];
        }
        return out;
    }

private:
    static constexpr std::size_t kBlock = 64 * 1024;

    void update(std::string_view bytes) {
        if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 failed");
    }
    void flush() {
        update(buffer_);
        buffer_.clear();
    }

    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
    std::string buffer_;
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string report_org_key(std::string_view reporting_org) {
    while (!reporting_org.empty() && is_ascii_space(reporting_org.front())) reporting_org.remove_prefix(1);
    while (!reporting_org.empty() && is_ascii_space(reporting_org.back())) reporting_org.remove_suffix(1);
    return lower_ascii(reporting_org);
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
