// Where a file's or a message's reports came from, so that a store can tell what a later run already read.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vk {

/// A report file as it was when read: a file with the same path, size and modification time is the same file.
struct FileSource {
    std::string path;          ///< absolute, as the file system names it
    std::uint64_t size = 0;    ///< bytes
    std::int64_t mtime_ns = 0; ///< modification time in nanoseconds, as the file system's clock counts them
};

/// One IMAP mailbox; its UIDs stay valid for as long as its UIDVALIDITY stays the same.
struct MailboxSource {
    std::string server;  ///< "host:port"
    std::string user;
    std::string mailbox;
    std::uint64_t uidvalidity = 0;
};

/// One message of a mailbox.
struct MessageSource {
    MailboxSource mailbox;
    std::uint64_t uid = 0;
};

/// The identity of what one file or one fetched message gave; monostate when it has none (tests, bytes).
using SourceIdentity = std::variant<std::monostate, FileSource, MessageSource>;

}  // namespace vk
