// Reading reports from an IMAP mailbox: opened read-only, fetched one message at a time over verified TLS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/dates.h"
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


/// Largest message fetched from a mailbox; a larger one fails alone, with a line of its own, and is not fetched.
inline constexpr std::size_t MAX_IMAP_MESSAGE_BYTES = std::size_t{64} << 20;

/// Most messages one run reads from a mailbox; a search that finds more ends the run.
inline constexpr std::size_t MAX_IMAP_MESSAGES = 1'000'000;

/// Everything one IMAP run needs.
struct ImapOptions {
    ImapSource source;
    std::string password;
    std::optional<std::string> since;  ///< YYYY-MM-DD: only messages of that day or later
    std::chrono::seconds timeout{30};  ///< for connecting and for each wait for the server
    std::chrono::milliseconds command_deadline{60'000};  ///< for the whole answer to one command
    std::size_t max_message_bytes = MAX_IMAP_MESSAGE_BYTES;
    std::size_t max_messages = MAX_IMAP_MESSAGES;
    const std::atomic<bool>* cancel = nullptr;  ///< once raised, the run ends with RunCancelled within a moment
};

/// A mailbox name as IMAP carries it: modified UTF-7 (RFC 3501, section 5.1.3).
std::string imap_mailbox_name(std::string_view utf8);

/// The bytes of one logged-in IMAP connection.
class ImapTransport {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    virtual ~ImapTransport() = default;
    /// Sends all of `data`; false when `deadline` passed first. Throws ImapError, or RunCancelled.
    virtual bool send(std::string_view data, Deadline deadline) = 0;
    /// Receives some bytes into `buf`; 0 when `deadline` passed first. Throws ImapError when the connection ends,
    /// or RunCancelled.
    virtual std::size_t receive(char* buf, std::size_t size, Deadline deadline) = 0;
};

/// Reads the reports of a mailbox over a connection that is already logged in, as load_imap_each does; every
/// answer of the server is bounded in time (per command), memory (one message) and count (messages).
LoadCounts read_mailbox(ImapTransport& connection, const ImapOptions& options,
                        const std::optional<std::string>& domain_filter, const RecordSink& sink, std::ostream& out,
                        const LoadHooks& hooks = {});

/// Loads the reports of every message of the mailbox (or those since a day), in UID order, through the same mail
/// path as files, handing each report's kept records to `sink`; each message gets its lines like a file.
/// Throws ImapError, NoReportFilesError when the search finds no message, or RunCancelled. With `hooks.read_up_to`,
/// messages up to the UID it gives are passed over unfetched, and each message's reports carry its MessageSource.
LoadCounts load_imap_each(const ImapOptions& options, const std::optional<std::string>& domain_filter,
                          const RecordSink& sink, std::ostream& out, const LoadHooks& hooks = {});

/// load_imap_each keeping every record.
LoadResult load_imap(const ImapOptions& options, const std::optional<std::string>& domain_filter, std::ostream& out);

}  // namespace vk
