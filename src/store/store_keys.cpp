/*
 * Keys, dates, remembers and hands back reports in one way for the store back ends. On the way in,
 * plan_reports gives each loaded report its identity (organisation key, id, digest) and the days a
 * period is matched against, and falls back to source_key for a report with nothing readable to
 * digest. The files known as read live in a KnownFiles the caller owns; know_file, forget_file and
 * file_known all reach it through the same file_key. On the way out, hand_back needs a report
 * whose lists are already complete, ties the records to it, filters them and calls the sink.
 */
#include "store/store_keys.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <variant>

#include "common/dates.h"
#include "common/format.h"
#include "ingest/copies.h"
#include "ingest/domains.h"

namespace vk::store_keys {

// Checks the length and the first character, not the date itself: "2024-03-01" passes, "unknown"
// and an empty text do not.
bool known_day(std::string_view day) { return day.size() == 10 && day[0] >= '0' && day[0] <= '9'; }

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The parts are joined by newlines, so index 0 of a file gives
// "file\nPATH\nSIZE\nMTIME\nLABEL\n0". The index keeps apart two reports that share a label within
// one source. The inode and change time of a file stay out of the key.
std::string source_key(const SourceIdentity& source, std::string_view label, std::size_t index) {
    std::string key;
    if (const auto* f = std::get_if<FileSource>(&source))
        key = "file\n" + f->path + '\n' + std::to_string(f->size) + '\n' + std::to_string(f->mtime_ns);
    else if (const auto* m = std::get_if<MessageSource>(&source))
        key = "imap\n" + m->mailbox.server + '\n' + m->mailbox.user + '\n' + m->mailbox.mailbox + '\n' +
              std::to_string(m->mailbox.uidvalidity) + '\n' + std::to_string(m->uid);
    key += '\n';
    key += label;
    key += '\n' + std::to_string(index);
    return key;
}

std::string text_columns(std::string_view before, std::string_view after) {
    std::string out;
    for (const ReportText& t : REPORT_TEXTS) {
        // The separator depends on `out` being non-empty, so none leads the list: with `before`
        // "r." the result starts "r.org, r.email".
        if (!out.empty()) out += ", ";
        out.append(before).append(t.column).append(after);
    }
    return out;
}

// The plans point into `reports` and the metadata its records hold, so they must not outlive them.
std::vector<ReportPlan> plan_reports(const SourceIdentity& source, std::span<const LoadedReport> reports) {
    static const ReportMeta no_meta;
    std::vector<ReportPlan> plans(reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const LoadedReport& r = reports[i];
        ReportPlan& p = plans[i];
        p.report = &r;
        p.has_meta = !r.failed && !r.records.empty();
        p.meta = p.has_meta ? r.records.front().report.get() : &no_meta;
        const ReportMeta& m = *p.meta;
        // Leaves the organisation key and report id empty: the "source:" digest alone identifies
        // the report, so reading the same source again gives the same key.
        if (!p.has_meta) {
            p.digest = "source:" + source_key(source, r.label, i);
            p.day_from = p.day_to = days_ago_utc(0);
            continue;
        }
        // Without an id a report is known by its content alone, whoever sent it, as within one run.
        p.org_key = m.report_id.empty() ? std::string() : report_org_key(m.reporting_org);
        p.report_id = m.report_id;
        p.digest = report_digest(m, r.records);
        // Either end stands in for the other: an unreadable begin with end "2024-03-02" gives that
        // day twice. With neither readable, both stay empty.
        p.day_from = known_day(m.date_begin) ? m.date_begin : known_day(m.date_end) ? m.date_end : "";
        p.day_to = known_day(m.date_end) ? m.date_end : p.day_from;
    }
    return plans;
}

namespace {

// A zero byte cannot occur in a path, so the path and the two numbers cannot run into each other.
std::string file_key(std::string_view path, std::uint64_t size, std::int64_t mtime_ns) {
    std::string key(path);
    key += '\0';
    key += std::to_string(size);
    key += '\0';
    key += std::to_string(mtime_ns);
    return key;
}

}  // namespace

void know_file(KnownFiles& known, std::string_view path, std::uint64_t size, std::int64_t mtime_ns,
               std::uint64_t inode, std::int64_t ctime_ns) {
    auto& seen = known.by_key[file_key(path, size, mtime_ns)];
    const std::pair<std::uint64_t, std::int64_t> id{inode, ctime_ns};
    // A row kept before inodes were says only that some file was read under these; one read since, with its
    // inode, says which (a store that keeps rows side by side until a merge may hold both).
    const auto legacy = [](const auto& e) { return e.first == 0; };
    // Inode 0 marks the older kind of row. Whichever order the rows come in, {0, 0} and {7, 5} end
    // as {7, 5} alone.
    if (inode == 0 && !seen.empty() && !std::all_of(seen.begin(), seen.end(), legacy)) return;
    if (inode != 0) std::erase_if(seen, legacy);
    if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
}

void know_file(KnownFiles& known, const FileSource& file) {
    know_file(known, file.path, file.size, file.mtime_ns, file.inode, file.ctime_ns);
}

// Removes the exact inode and change time pair. An older entry that know_file replaced does not
// come back, so the file then counts as unread.
void forget_file(KnownFiles& known, const FileSource& file) {
    const auto it = known.by_key.find(file_key(file.path, file.size, file.mtime_ns));
    if (it == known.by_key.end()) return;
    std::erase(it->second, std::pair<std::uint64_t, std::int64_t>{file.inode, file.ctime_ns});
    if (it->second.empty()) known.by_key.erase(it);
}

bool file_known(const KnownFiles& known, const FileSource& file) {
    const auto it = known.by_key.find(file_key(file.path, file.size, file.mtime_ns));
    if (it == known.by_key.end()) return false;
    // A file swapped for another of equal path, size and modification time differs in inode or
    // change time, so it is not taken for the one read.
    for (const auto& [inode, ctime_ns] : it->second)
        if (inode == 0 || (inode == file.inode && ctime_ns == file.ctime_ns)) return true;
    return false;
}

StoreError store_failure(std::string_view what, std::string_view shown, std::string_view why) {
    return StoreError("Cannot " + std::string(what) + " the store " + console_safe(shown) + ": " + console_safe(why));
}

StoreError newer_store(std::string_view shown, std::int64_t version, int reads_up_to) {
    return StoreError("The store " + console_safe(shown) + " was written by a newer VelmoraKIST (schema " +
                      std::to_string(version) + "; this version reads up to " + std::to_string(reads_up_to) +
                      "); it was left unchanged");
}

StoreError not_a_store(std::string_view shown, std::string_view why) {
    return StoreError("Not a VelmoraKIST store: " + console_safe(shown) + std::string(why));
}

StoreError password_in_url(std::string_view where) {
    return StoreError("A store URL must not hold a password: give it in " + std::string(where));
}

std::size_t hand_back(std::shared_ptr<ReportMeta> meta, std::vector<ReportRecord>& records,
                      const std::vector<RecordPlace>& places, std::string_view filter_lower, const RecordSink& sink) {
    // Shrinking may move the entries to new memory, so it has to come before any span is taken
    // below.
    meta->spf_results.shrink_to_fit();
    meta->dkim_results.shrink_to_fit();
    meta->overrides.shrink_to_fit();
    // The lists are complete now: views into them stay valid for as long as the records hold the report.
    const std::shared_ptr<const ReportMeta> shared = meta;
    for (std::size_t i = 0; i < records.size(); ++i) {
        ReportRecord& rec = records[i];
        const RecordPlace& p = places[i];
        rec.spf_details = std::span(meta->spf_results).subspan(p.spf_at, p.spf_n);
        rec.dkim_details = std::span(meta->dkim_results).subspan(p.dkim_at, p.dkim_n);
        rec.overrides = std::span(meta->overrides).subspan(p.over_at, p.over_n);
        rec.report = shared;
    }
    // The stores hand the filter lower-cased only; the match is by domain, as loading matches.
    if (const std::string filter = filter_domain(filter_lower); !filter.empty())
        std::erase_if(records, [&](const ReportRecord& rec) { return !filter_keeps(rec, filter); });
    // The sink may take the records away.
    const std::size_t n = records.size();
    // A report whose records were all filtered out does not reach the sink.
    if (n > 0) sink(records);
    return n;
}

}  // namespace vk::store_keys
