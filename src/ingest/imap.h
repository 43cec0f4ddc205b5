// Reading reports from an IMAP mailbox: opened read-only, fetched one message at a time over verified TLS.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "ingest/load.h"

namespace vk {

/// Where a mailbox is: imaps://USER@HOST[:PORT]/MAILBOX (TLS from the start) or imap://… (STARTTLS, required).
struct ImapSource {
    bool implicit_tls = true;
    std::string user;     ///< percent-decoded
    std::string host;
    int port = 993;
    std::string mailbox;  ///< percent-decoded; "INBOX" when the URL names none
};

/// A mailbox that cannot be read: unreachable, login refused, unknown mailbox, certificate, time-out.
/// Its message is one line that never holds the password.
class ImapError : public ReportError {
public:
    using ReportError::ReportError;
};

/// Parses an IMAP URL; nullopt with `error` set when it is not one (a password inside it is refused too).
std::optional<ImapSource> parse_imap_url(std::string_view url, std::string& error);

/// The mailbox as shown to people: scheme, user, host, port and mailbox, never a password.
std::string shown_url(const ImapSource& source);

/// Whether `date` is a real day written YYYY-MM-DD.
bool valid_day(std::string_view date);

/// Everything one IMAP run needs.
struct ImapOptions {
    ImapSource source;
    std::string password;
    std::optional<std::string> since;  ///< YYYY-MM-DD: only messages of that day or later
    std::chrono::seconds timeout{30};  ///< for connecting and for each answer of the server
};

/// Loads the reports of every message of the mailbox (or those since a day), in UID order, through the same mail
/// path as files, handing each report's kept records to `sink`; each message gets its lines like a file.
/// Throws ImapError, or NoReportFilesError when the search finds no message. With `hooks.read_up_to`, messages up
/// to the UID it gives are passed over unfetched, and each message's reports carry its MessageSource.
LoadCounts load_imap_each(const ImapOptions& options, const std::optional<std::string>& domain_filter,
                          const RecordSink& sink, std::ostream& out, const LoadHooks& hooks = {});

/// load_imap_each keeping every record.
LoadResult load_imap(const ImapOptions& options, const std::optional<std::string>& domain_filter, std::ostream& out);

}  // namespace vk
