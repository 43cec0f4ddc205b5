// What every store back end shares in keying, dating, packing and handing back reports, so that all of them agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ingest/load.h"
#include "ingest/record.h"
#include "ingest/source.h"

namespace vk::store_keys {

/// Lets maps of std::string keys be searched with a string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

/// Appends `v` as an unsigned LEB128 number: seven bits a byte, small numbers in one byte.
void put_varint(std::string& out, std::uint64_t v);

/// Reads an unsigned LEB128 number from the front of `in` and removes it; a cut-off number reads as far as it goes.
std::uint64_t get_varint(std::string_view& in);

/// Whether `day` looks like a YYYY-MM-DD day (the parser leaves unreadable dates empty or as given).
bool known_day(std::string_view day);

/// Today's UTC day as YYYY-MM-DD: the day of a report with no readable range, so it still ages out.
std::string today_utc();

/// What a report without readable content is known by: where it came from and its place there.
std::string source_key(const SourceIdentity& source, std::string_view label, std::size_t index);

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

/// Where one record's auth results and overrides lie in its report's lists while the report is read back.
struct RecordPlace {
    std::size_t spf_at = 0, spf_n = 0, dkim_at = 0, dkim_n = 0, over_at = 0, over_n = 0;
};

/// Hands back one stored report: points each record at its part of `meta`'s lists (by `places`, one per record),
/// shares `meta` with them, leaves out the records a domain filter (empty for none) does not keep, and
/// gives the rest to `sink`. Returns how many records were handed on.
std::size_t hand_back(std::shared_ptr<ReportMeta> meta, std::vector<ReportRecord>& records,
                      const std::vector<RecordPlace>& places, std::string_view filter_lower, const RecordSink& sink);

}  // namespace vk::store_keys
