// Reports carried by mail: MIME messages, mbox files and Maildir folders, parsed with GMime.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ingest/containers.h"
#include "ingest/report_files.h"

namespace vk {

/// One attachment of a message that holds (or claims to hold) an aggregate report.
struct MailReport {
    std::string name;     ///< the attachment's file name as the mail gives it (UTF-8), or "(unnamed part)"
    ReportKind kind = ReportKind::none;  ///< the container its first bytes (else its name or type) select
    std::string content;  ///< the decoded bytes
    std::string error;    ///< set when the part could not be decoded (then `content` is empty)
};

/// What walking one message finds, part by part in the message's order.
struct MailSink {
    /// An aggregate report attachment.
    std::function<void(MailReport& report)> report;
    /// A report of another kind that is passed over: "failure report" or "SMTP TLS report".
    std::function<void(std::string_view kind)> other;
    /// A part of the message that cannot be read (nested too deep); the walk goes on with the rest.
    std::function<void(std::string_view error)> problem;
};

/// Deepest nesting of multiparts and attached messages that is walked.
inline constexpr int MAX_MAIL_DEPTH = 64;

/// Most MIME parts of one message (multiparts, attached messages and leaves alike); a report mail has a handful.
inline constexpr std::size_t MAX_MIME_PARTS = 1000;

/// Largest message that is read: 64 MiB.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{64} << 20;

/// Container kind of a document judged by its first bytes: zip, gzip or XML; none otherwise.
ReportKind sniff_report_kind(std::string_view bytes);

/// Walks one RFC 5322 message given as bytes; its decoded subject goes to `subject` when given.
/// Throws ContainerError when no message can be read.
void read_message(std::string_view bytes, const MailSink& sink, std::string* subject = nullptr,
                  std::size_t limit = MAX_DOCUMENT_BYTES);

/// Walks the message in a file (.eml, or a Maildir entry). Throws ContainerError.
void read_message_file(const std::filesystem::path& path, const MailSink& sink,
                       std::size_t limit = MAX_DOCUMENT_BYTES);

/// Walks each message of an mbox file (mboxo or mboxrd) in turn; `begin` is called with the message's number
/// (from 1) before its parts. Throws ContainerError when the file holds no message at all.
void read_mbox_file(const std::filesystem::path& path, const std::function<void(std::size_t number)>& begin,
                    const MailSink& sink, std::size_t limit = MAX_DOCUMENT_BYTES);

/// Whether `path` is a message file in the cur/ or new/ folder of a Maildir (a folder with cur, new and tmp).
bool is_maildir_message(const std::filesystem::path& path);

}  // namespace vk
