// The history store: every report kept once across runs, behind one small interface for every kind of database.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/figures.h"
#include "common/errors.h"
#include "ingest/load.h"
#include "ingest/source.h"

namespace vk {

/// A store that cannot be opened, read or written (not a store, a newer version, read-only, disk full). Its
/// message is one line for the user; the run ends with exit status 1.
class StoreError : public ReportError {
public:
    using ReportError::ReportError;
};

/// Which stored reports a replay hands on: those whose date range overlaps [since, until] (days YYYY-MM-DD,
/// both ends included; absent: unbounded), and of their records those the domain filter keeps.
struct StoreQuery {
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> domain;  ///< as --domain: empty or absent keeps every record
};

/// What a replay handed on, counted as a run from the sources would count them.
struct ReplayCounts {
    std::size_t report_count = 0;  ///< reports in the period, failed ones included, whatever the domain filter
    std::size_t record_count = 0;  ///< records handed to the sink, after the domain filter
};

/// The records a run saw for a domain, kept for the next run's changes: the changes' own struct.
using SeenDns = SeenRecords;

/// One kind of database holding the history. A store is used by one thread; several processes may share one
/// database, and each report is kept once whoever imports it first.
class Store {
public:
    virtual ~Store() = default;

    /// Stores the reports one file or message gave (as the loader counted them, before any domain filter, failed
    /// ones included) together with its source identity, in one transaction. A report already stored (same
    /// organisation key, report id and digest) is not stored again. Returns how many reports were new.
    virtual std::size_t import(const SourceIdentity& source, std::span<const LoadedReport> reports) = 0;

    /// Whether a file with this absolute path, size, modification time, inode and change time was already
    /// imported; a file kept before inodes were matches on the first three.
    virtual bool file_read(const FileSource& file) = 0;

    /// The highest UID imported from this server, user and mailbox under the same UIDVALIDITY; nothing when the
    /// mailbox was never read or its UIDVALIDITY changed (then every message is read again).
    virtual std::optional<std::uint64_t> highest_uid(const MailboxSource& mailbox) = 0;

    /// The UIDs of this mailbox, under the same UIDVALIDITY, whose messages failed for a passing reason (the
    /// server did not send them) and never arrived since, lowest first.
    virtual std::vector<std::uint64_t> failed_uids(const MailboxSource& mailbox) = 0;

    /// Keeps a message that failed for a passing reason, so that the next run asks for it again; UIDs of another
    /// UIDVALIDITY go. Past MAX_FAILED_UIDS the lowest are given up on; returns those.
    virtual std::vector<std::uint64_t> keep_failed(const MessageSource& message) = 0;

    /// Hands the stored records of the query's reports to `sink`, report by report, in the order they were first
    /// stored. The records view texts that their report keeps, as the loader's do.
    virtual ReplayCounts replay(const StoreQuery& query, const RecordSink& sink) = 0;

    /// A flag that, once set, stops a long read or wait of the store within a moment with RunCancelled; stores
    /// whose reads are short or stop between reports need none.
    virtual void watch_cancel(const std::atomic<bool>* flag) { (void)flag; }

    /// Where the store tells of a source it refused for what it holds: one line, and how many of the reports its
    /// import counted as new were not stored. That source fails alone and stays unread; the run goes on.
    virtual void tell_refused(std::function<void(const std::string& line, std::size_t reports)> tell) { (void)tell; }

    /// Sends what the store keeps to write in bulk, so that its refusals are told before a source's summary.
    virtual void flush() {}

    /// The figures of the query's records, counted as a run from the sources would count them; with
    /// `wants.facts`, the changes' facts of the query's records whatever its first day. An engine that groups
    /// hands the aggregation its records' shapes; the others replay their records into it.
    virtual RunFigures figures(const StoreQuery& query, const FigureWants& wants);

    /// Removes the reports whose date range ended before `day` (YYYY-MM-DD), with their records, in one
    /// transaction. Returns how many were removed.
    virtual std::size_t remove_ended_before(std::string_view day) = 0;

    /// The records the last run that kept them saw for `domain` (compared case-insensitively); nothing when none
    /// did.
    virtual std::optional<SeenDns> dns_seen(std::string_view domain) = 0;

    /// Keeps what this run saw for `domain`, in place of what an earlier run kept.
    virtual void keep_dns_seen(std::string_view domain, const SeenDns& seen) = 0;

    /// How many reports are stored.
    virtual std::size_t report_count() = 0;

    /// The destination as shown to people (a path, or a URL without its password).
    virtual std::string shown() const = 0;
};

/// Where the window keeps the history unless told otherwise: "$XDG_DATA_HOME/velmorakist/history.sqlite", else
/// "~/.local/share/velmorakist/history.sqlite"; empty when neither folder can be found.
std::filesystem::path default_store_path();

/// Opens the store that `dest` names: a postgresql:// or clickhouse:// URL, else an SQLite file path ("~" and
/// relative paths allowed) created on first use. Throws StoreError.
std::unique_ptr<Store> open_store(const std::string& dest);

}  // namespace vk
