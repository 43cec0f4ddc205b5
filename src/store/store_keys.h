// What every store back end shares: the report plan (keys and days), the report-level texts, the packed auth
// results, the files known as read, the store errors and the handing back of reports, so that all of them agree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ingest/load.h"
#include "ingest/record.h"
#include "ingest/source.h"
#include "store/store.h"

namespace vk::store_keys {

/// Appends `v` as an unsigned LEB128 number: seven bits a byte, small numbers in one byte.
inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

/// How a number read with read_varint ended.
enum class VarintEnd { whole, cut, overlong };

/// Reads an unsigned LEB128 number of at most ten bytes from the front of `in` into `v` and removes what it read;
/// a cut-off or overlong number reads as far as it goes, and says so.
inline VarintEnd read_varint(std::string_view& in, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (in.empty()) return VarintEnd::cut;
        const auto byte = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        v |= std::uint64_t{byte & 0x7fu} << shift;
        if (!(byte & 0x80)) return VarintEnd::whole;
    }
    return VarintEnd::overlong;
}

/// Reads an unsigned LEB128 number from the front of `in` and removes it; a cut-off number reads as far as it goes.
inline std::uint64_t get_varint(std::string_view& in) {
    std::uint64_t v = 0;
    read_varint(in, v);
    return v;
}

/// Whether `day` looks like a YYYY-MM-DD day (the parser leaves unreadable dates empty or as given).
bool known_day(std::string_view day);

/// Seconds since 1970-01-01 now: when a row was stored.
std::int64_t now_seconds();

/// What a report without readable content is known by: where it came from and its place there.
std::string source_key(const SourceIdentity& source, std::string_view label, std::size_t index);

/// A report-level text every store keeps: its column in the report table, and where the report holds it.
struct ReportText {
    const char* column;
    std::string ReportMeta::*field;
};

/// The report-level texts, in the order of the report tables' text columns (the subdomain policy, which older
/// stores lack, is kept apart).
inline constexpr std::array<ReportText, 10> REPORT_TEXTS{{
    {"org", &ReportMeta::reporting_org},
    {"email", &ReportMeta::reporting_email},
    {"domain", &ReportMeta::published_domain},
    {"date", &ReportMeta::date},
    {"date_begin", &ReportMeta::date_begin},
    {"date_end", &ReportMeta::date_end},
    {"policy", &ReportMeta::policy},
    {"pct", &ReportMeta::pct},
    {"adkim", &ReportMeta::adkim},
    {"aspf", &ReportMeta::aspf},
}};

/// The REPORT_TEXTS' columns for a statement, in their order and joined by ", ", each as `before` COLUMN `after`.
std::string text_columns(std::string_view before = {}, std::string_view after = {});

/// One report of an import as every store keys and dates it.
struct ReportPlan {
    const LoadedReport* report = nullptr;
    const ReportMeta* meta = nullptr;  ///< the report's, or the defaults for one without readable content
    bool has_meta = false;             ///< whether it has records to store
    std::string org_key, report_id, digest;
    std::string day_from, day_to;  ///< the days a period is matched against; empty when none is readable
};

/// The plan of each report one source gave, in its order: a copy of a stored report gets the same key (the
/// organisation key, report id and digest; without an id the content alone), and a report without readable
/// content is known by its place in the source and dated by today, so that it ages out with the rest.
std::vector<ReportPlan> plan_reports(const SourceIdentity& source, std::span<const LoadedReport> reports);

/// The record's alignment as the stores keep it: 1 for SPF, 2 for DKIM.
inline int aligned_bits(const ReportRecord& rec) { return (rec.spf_aligned ? 1 : 0) | (rec.dkim_aligned ? 2 : 0); }

/// Sets the record's alignment from aligned_bits.
inline void set_aligned(ReportRecord& rec, std::int64_t bits) {
    rec.spf_aligned = (bits & 1) != 0;
    rec.dkim_aligned = (bits & 2) != 0;
}

/// Where one record's auth results and overrides lie in its report's lists while the report is read back.
struct RecordPlace {
    std::size_t spf_at = 0, spf_n = 0, dkim_at = 0, dkim_n = 0, over_at = 0, over_n = 0;
};

/// Packs a record's auth results and overrides into `out` (cleared first) as the SQL stores keep them: each
/// list's length, then the text ids (`id(text)`) of each entry, all as varints.
template <class IdOf>
void pack_auth(std::string& out, const ReportRecord& rec, IdOf&& id) {
    out.clear();
    auto put_id = [&](std::string_view text) { put_varint(out, static_cast<std::uint64_t>(id(text))); };
    put_varint(out, rec.spf_details.size());
    for (const SpfAuthResult& d : rec.spf_details) put_id(d.domain), put_id(d.scope), put_id(d.result);
    put_varint(out, rec.dkim_details.size());
    for (const DkimAuthResult& d : rec.dkim_details) put_id(d.domain), put_id(d.selector), put_id(d.result);
    put_varint(out, rec.overrides.size());
    for (const PolicyOverride& o : rec.overrides) put_id(o.type), put_id(o.comment);
}

/// Reads a list's length from the front of `blob`, then as many entries as `fill` takes from what follows (one a
/// call), onto the end of `list`. Returns where they start and how many there are.
template <class Entry, class Fill>
std::pair<std::size_t, std::size_t> unpack_list(std::string_view& blob, std::vector<Entry>& list, Fill&& fill) {
    const std::size_t at = list.size();
    const std::uint64_t n = get_varint(blob);
    // A length beyond what the blob holds is bounded by its bytes, never allocated for.
    for (std::uint64_t i = 0; i < n && !blob.empty(); ++i) {
        Entry e;
        fill(e);
        list.push_back(e);
    }
    return {at, list.size() - at};
}

/// Unpacks a blob of pack_auth onto the ends of `meta`'s lists, each text as `text(id)` gives it, and says where
/// the record's entries lie. A blob cut short gives the entries it holds whole or in part, never more.
template <class TextOf>
RecordPlace unpack_auth(std::string_view blob, ReportMeta& meta, TextOf&& text) {
    auto next = [&] { return text(get_varint(blob)); };
    RecordPlace p{};
    std::tie(p.spf_at, p.spf_n) = unpack_list(blob, meta.spf_results, [&](SpfAuthResult& d) {
        d.domain = next();
        d.scope = next();
        d.result = next();
    });
    std::tie(p.dkim_at, p.dkim_n) = unpack_list(blob, meta.dkim_results, [&](DkimAuthResult& d) {
        d.domain = next();
        d.selector = next();
        d.result = next();
    });
    std::tie(p.over_at, p.over_n) = unpack_list(blob, meta.overrides, [&](PolicyOverride& o) {
        o.type = next();
        o.comment = next();
    });
    return p;
}

/// Makes the report part that a stored report's records share: its label and id, REPORT_TEXTS[i] as `text(i)`
/// gives it, its subdomain policy as `sp()` gives it (empty: none) and the exact ends of its range (-1: not kept).
template <class TextAt, class Sp>
std::shared_ptr<ReportMeta> stored_meta(std::string_view label, std::string_view report_id, TextAt&& text, Sp&& sp,
                                        std::int64_t begin_ts, std::int64_t end_ts) {
    auto meta = std::make_shared<ReportMeta>();
    meta->source_file = label;
    meta->report_id = report_id;
    for (std::size_t i = 0; i < REPORT_TEXTS.size(); ++i) (*meta).*(REPORT_TEXTS[i].field) = text(i);
    meta->sp = sp();
    meta->begin_time = begin_ts;
    meta->end_time = end_ts;
    return meta;
}

/// A report row as the SQL stores read it back, its texts as ids of their table of texts.
struct StoredRow {
    bool failed = false;
    std::string label;
    std::string report_id;
    std::array<std::int64_t, REPORT_TEXTS.size()> text{};  ///< as REPORT_TEXTS
    std::int64_t sp = -1, begin_ts = -1, end_ts = -1;       ///< -1: not stored
};

/// stored_meta of a StoredRow, each text id as `text(id)` gives it.
template <class TextOf>
std::shared_ptr<ReportMeta> stored_meta(const StoredRow& r, TextOf&& text) {
    return stored_meta(
        r.label, r.report_id, [&](std::size_t i) { return text(static_cast<std::uint64_t>(r.text[i])); },
        [&] { return r.sp >= 0 ? text(static_cast<std::uint64_t>(r.sp)) : std::string_view(); }, r.begin_ts,
        r.end_ts);
}

/// The files a store knows as read, by path, size and modification time, each with the inodes and change times
/// it was read under. An entry without them (inode 0: kept before they were) matches on the first three alone, so
/// an upgraded store does not read every file again, until the file is read once more and its inode kept.
struct KnownFiles {
    std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, std::int64_t>>> by_key;
};

/// Adds one file read, as a store row gives it.
void know_file(KnownFiles& known, std::string_view path, std::uint64_t size, std::int64_t mtime_ns,
               std::uint64_t inode, std::int64_t ctime_ns);

/// Adds one file read.
void know_file(KnownFiles& known, const FileSource& file);

/// Takes back one file added with know_file, as when the store refused its reports.
void forget_file(KnownFiles& known, const FileSource& file);

/// Whether `file` as it is now was read: same path, size and modification time, and same inode and change time
/// unless the entry has none.
bool file_known(const KnownFiles& known, const FileSource& file);

/// "Cannot WHAT the store SHOWN: WHY", the outside texts made safe for the console.
StoreError store_failure(std::string_view what, std::string_view shown, std::string_view why);

/// A store whose schema `version` is newer than `reads_up_to`, the newest this version reads; it is left as it is.
StoreError newer_store(std::string_view shown, std::int64_t version, int reads_up_to);

/// A destination that holds something other than a store; `why` (from this program, not outside) follows the name.
StoreError not_a_store(std::string_view shown, std::string_view why = {});

/// A store URL that holds a password, which belongs in `where` instead: a password on the command line is seen by
/// every user of the machine (ps) and kept in shell histories.
StoreError password_in_url(std::string_view where);

/// Hands back one stored report: points each record at its part of `meta`'s lists (by `places`, one per record),
/// shares `meta` with them, leaves out the records a domain filter (empty for none) does not keep, and
/// gives the rest to `sink`. Returns how many records were handed on.
std::size_t hand_back(std::shared_ptr<ReportMeta> meta, std::vector<ReportRecord>& records,
                      const std::vector<RecordPlace>& places, std::string_view filter_lower, const RecordSink& sink);

}  // namespace vk::store_keys
