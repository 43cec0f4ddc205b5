// Reading report containers: whole files, gzip streams and zip archives, with a cap on document size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vk {

/// Largest document (gzip content or one zip member) that is read: 1 GiB.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{1} << 30;

/// A file or container that cannot be read; the message is the reader's description.
class ContainerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The whole content of a file. Throws ContainerError with the system's description.
std::string read_file(const std::filesystem::path& path);

/// Decompressed content of gzip bytes, every member in turn; bytes after the last member that
/// do not start a gzip header are ignored. Throws ContainerError.
std::string gunzip(std::string_view bytes, std::size_t limit = MAX_DOCUMENT_BYTES);

/// Decompressed content of a gzip file, read in chunks. Throws ContainerError.
std::string gunzip_file(const std::filesystem::path& path, std::size_t limit = MAX_DOCUMENT_BYTES);

/// Receives one zip member: its name as stored (UTF-8) and its whole content.
using ZipMemberFn = std::function<void(std::string_view name, std::string_view content)>;

/// Calls `on_member` for each member of zip bytes whose name ends in ".xml" (any case), in archive order.
/// Throws ContainerError; exceptions from `on_member` pass through.
void read_zip_xml(std::string_view bytes, const ZipMemberFn& on_member, std::size_t limit = MAX_DOCUMENT_BYTES);

/// read_zip_xml over a zip file on disk.
void read_zip_xml_file(const std::filesystem::path& path, const ZipMemberFn& on_member,
                       std::size_t limit = MAX_DOCUMENT_BYTES);

}  // namespace vk
