// Where a file's or a message's reports came from, so that a store can tell what a later run already read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace vk {

/// A report file as it was when read: a file with the same path, size, modification time, inode and change time
/// is the same file. `touch -r` and a rename can give another file the first three, never the last two.
struct FileSource {
    std::string path;          ///< absolute, as the file system names it
    std::uint64_t size = 0;    ///< bytes
    std::int64_t mtime_ns = 0; ///< modification time in nanoseconds, as the file system's clock counts them
    std::uint64_t inode = 0;   ///< 0: not known (a row kept before inodes were)
    std::int64_t ctime_ns = 0; ///< inode change time in nanoseconds since 1970; 0 with inode 0: not known
};

/// One IMAP mailbox; its UIDs stay valid for as long as its UIDVALIDITY stays the same.
struct MailboxSource {
    std::string server;  ///< "host:port"
    std::string user;
    std::string mailbox;
    std::uint64_t uidvalidity = 0;
};

/// Most UIDs of one mailbox kept to be asked for again; past it the lowest are given up on, each with a line.
inline constexpr std::size_t MAX_FAILED_UIDS = 1000;

/// One message of a mailbox.
struct MessageSource {
    MailboxSource mailbox;
    std::uint64_t uid = 0;
};

/// The identity of what one file or one fetched message gave; monostate when it has none (tests, bytes).
using SourceIdentity = std::variant<std::monostate, FileSource, MessageSource>;

}  // namespace vk
