// Finding, opening and loading the report files of a folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ingest/containers.h"
#include "ingest/record.h"
#include "ingest/source.h"

namespace vk {

/// The records of a folder after filtering, and how many reports were read (whatever file or mail carried them).
struct LoadResult {
    std::vector<ReportRecord> records;
    std::size_t file_count = 0;  ///< reports read, failed ones included, later copies of a report not
};

/// How many reports were read (failed ones included, later copies of a report not), and how many records were
/// handed on after filtering.
struct LoadCounts {
    std::size_t file_count = 0;
    std::size_t record_count = 0;
    std::size_t skipped = 0;  ///< files (or messages) passed over unopened because they were read before
};

/// Receives the records of each report after the domain filter, in path order; it may move them away.
using RecordSink = std::function<void(std::vector<ReportRecord>& records)>;

/// One report document of a file: the name its lines use, the lines reading it wrote, and its records.
struct LoadedReport {
    std::string label;   ///< "a.xml", "x.zip::member.xml", "a.eml \u203a report.xml.gz"
    std::string lines;   ///< lines written before its outcome (parse errors, notes about the mail)
    std::vector<ReportRecord> records;
    bool failed = false; ///< its container could not be read; `lines` ends with the error line
    std::size_t negative = 0;  ///< records whose negative count was read as 0
    bool duplicate = false;    ///< a later copy of a report counted before: not counted, records dropped
    std::string digest{};      ///< its content's digest when the reading thread worked it out; else empty
};

/// What one file (or one fetched message) gave, in order: its reports and the lines after the last one.
struct FileReports {
    std::vector<LoadedReport> reports;
    std::string tail;
    bool mail = false;  ///< a mail: each report gets a line of its own instead of one count for the file
    SourceIdentity source;  ///< the file (or message) as it was when read
    /// Not read to the end for a passing reason (permission, I/O error, memory), not for its content: a store
    /// does not mark it read, so a later run reads it again.
    bool unread = false;
    BudgetClaim claim;  ///< the memory its records hold, given back when they are handed on
};

/// What a caller that keeps reports between runs (the store) adds to a loading run.
struct LoadHooks {
    /// True for a file read before: it is neither opened nor counted.
    std::function<bool(const FileSource& file)> skip;
    /// For a mailbox: the highest UID read before under its UIDVALIDITY; messages up to it are not fetched.
    std::function<std::optional<std::uint64_t>(const MailboxSource& mailbox)> read_up_to;
    /// Receives each file's (or message's) reports as counted, after its lines and before the domain filter;
    /// never a file that was not read to the end (FileReports::unread).
    std::function<void(FileReports& file)> file_done;
    /// For a mailbox: the UIDs at or below read_up_to's that failed for a passing reason before; they are asked
    /// for again.
    std::function<std::vector<std::uint64_t>(const MailboxSource& mailbox)> retry;
    /// For a mailbox: keeps a message that failed for a passing reason, to ask for it again; returns the UIDs
    /// given up on to keep the list bounded.
    std::function<std::vector<std::uint64_t>(const MessageSource& message)> failed;
};

/// A counted report: the label its lines named it by, and the digest of its content.
struct CountedCopy {
    std::string label;
    std::string digest;
};

/// The state of one loading run: which reports were counted, the counts, and where kept records go.
struct LoadState {
    /// organisation key + report id -> every distinct content counted under it, the first first
    std::unordered_map<std::string, std::vector<CountedCopy>> first_copy;
    /// digest of a report without an id -> label of the first copy counted
    std::unordered_map<std::string, std::string> by_digest;
    LoadCounts counts;
    bool filtering = false;
    std::string filter_lower;
    RecordSink sink;
    std::function<void(FileReports& file)> file_done;
};

/// Whether the domain filter (as filter_domain gives it) keeps a record: its policy domain or header From is the
/// filter's domain or a subdomain of it.
bool filter_keeps(const ReportRecord& record, std::string_view filter);

/// A fresh state for the domain filter (empty or absent: no filter) handing kept records to `sink`.
LoadState start_loading(const std::optional<std::string>& domain_filter, RecordSink sink);

/// A sink that appends every record to `all`.
RecordSink collect_into(std::vector<ReportRecord>& all);

/// Writes the line "  → {shown}" that opens a file's (or a message's) lines.
void write_arrow(std::string_view shown, std::ostream& out);

/// Writes one file's lines, counts each report once (a later copy with the same organisation, report id and
/// content gets a duplicate line and no records; one with the same key and other content is counted with a
/// conflict line) and hands the records that pass the filter to the sink. Runs in path order.
void add_file(LoadState& state, FileReports& file, std::ostream& out);

/// Writes the filter's closing line when there is a filter, and returns the counts.
LoadCounts finish_loading(LoadState& state, const std::optional<std::string>& domain_filter, std::ostream& out);

/// The identity of a file as it is now (absolute path, size, modification time, inode, change time), found
/// without opening it.
FileSource file_source(const std::filesystem::path& path);

/// Reads one report or mail file, chosen by its suffix (or a Maildir's folders); never throws for a bad file.
/// Safe to call from several threads at once; the memory its records hold comes from `budget` when given, where
/// `place` is the file's place in the run's order.
FileReports read_reports(const std::filesystem::path& path, ReadBudget* budget = nullptr, std::size_t place = 0);

/// Reads one message given as bytes; `base` names it in its lines, and its subject goes to `subject` when given.
/// Never throws for a bad message.
FileReports read_message_reports(std::string_view message, std::string_view base, std::string* subject = nullptr);

/// Records of one report file chosen by its suffix; failures become one line on `out` and no records.
std::vector<ReportRecord> load_file(const std::filesystem::path& path, std::ostream& out = std::cout);

/// Loads every report file under `folder` in path order and hands each file's records, after the domain filter,
/// to `sink`. Files are read on `workers` threads (0: one per core, at most 4); lines and records come out in path
/// order, exactly as with one. The threads share READ_BUDGET_BYTES for what they hold at once, given back as each
/// file's records reach the sink. A Maildir message that links out of the folder is passed over with one line. Throws NoReportFilesError when there is no report file, and RunCancelled before
/// the next file once `cancel` is raised.
LoadCounts load_folder_each(const std::filesystem::path& folder, const std::optional<std::string>& domain_filter,
                            const RecordSink& sink, std::ostream& out = std::cout, unsigned workers = 0,
                            const std::atomic<bool>* cancel = nullptr, const LoadHooks& hooks = {});

/// Loads every report file under `folder` in path order, applies the domain filter and keeps every record.
/// Throws NoReportFilesError when there is none, and RunCancelled before the next file once `cancel` is raised.
LoadResult load_folder(const std::filesystem::path& folder, const std::optional<std::string>& domain_filter,
                       std::ostream& out = std::cout, unsigned workers = 0, const std::atomic<bool>* cancel = nullptr);

}  // namespace vk
