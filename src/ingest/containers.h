// Reading report containers: whole files, gzip streams and zip archives, piece by piece, with caps on the work
// and the memory that one file can cause.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vk {

/// Most decompressed bytes read from one file, whatever number of documents it holds: 1 GiB.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{1} << 30;

/// Most members a zip archive may hold; real reports come one to an archive.
inline constexpr std::size_t MAX_ZIP_MEMBERS = 16;

/// Memory that all reading threads together hold at once in parsed records and decoded attachments: 256 MiB.
inline constexpr std::size_t READ_BUDGET_BYTES = std::size_t{256} << 20;

/// A file or container that cannot be read; the message is the reader's description.
class ContainerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A file whose bytes could not be read (permission, I/O error, not a regular file): nothing is known of its
/// content, so a later run reads it again.
class UnreadError : public ContainerError {
public:
    using ContainerError::ContainerError;
};

/// Memory shared by the threads that read files at once. A file that needs more waits until others give some
/// back, except the oldest file of the run, which everything after it waits for.
struct ReadBudget {
    std::size_t limit = READ_BUDGET_BYTES;
    std::size_t held = 0;
    std::size_t oldest = 0;  ///< the place of the file whose results are awaited
    bool stopped = false;    ///< the run ends: waiting readers give up
    std::mutex m;
    std::condition_variable freed;
};

/// One file's share of a budget (none: only the file's own cap counts); what it holds is given back when it ends.
struct BudgetClaim {
    ReadBudget* budget = nullptr;
    std::size_t place = 0;  ///< the file's place in the run's order
    std::size_t held = 0;

    BudgetClaim() = default;
    BudgetClaim(ReadBudget* b, std::size_t p) : budget(b), place(p) {}
    BudgetClaim(BudgetClaim&& o) noexcept;
    BudgetClaim& operator=(BudgetClaim&& o) noexcept;
    BudgetClaim(const BudgetClaim&) = delete;
    BudgetClaim& operator=(const BudgetClaim&) = delete;
    ~BudgetClaim();
};

/// Takes `bytes` more for the claim's file, waiting for room when others hold the budget. Throws ContainerError
/// when the file alone would hold more than the whole budget, or when the run stops.
void claim_more(BudgetClaim& claim, std::size_t bytes);

/// Gives `bytes` of the claim back.
void claim_less(BudgetClaim& claim, std::size_t bytes);

/// Makes `place` the oldest file and wakes the readers waiting for room.
void budget_advance(ReadBudget& budget, std::size_t place);

/// Wakes every waiting reader with a failure: the run is over.
void budget_stop(ReadBudget& budget);

/// Decompressed bytes that one file may still produce, shared by all of its documents.
struct InflateAllowance {
    std::size_t limit = MAX_DOCUMENT_BYTES;
    std::size_t used = 0;
};

/// Receives a document piece by piece; returns false when it wants no more of this document.
using PieceFn = std::function<bool(std::string_view piece)>;

/// Hands the content of a plain file to `piece` in chunks. Throws ContainerError with the system's description.
void read_file_pieces(const std::filesystem::path& path, const PieceFn& piece, InflateAllowance& allowance);

/// Hands the decompressed content of gzip bytes to `piece`, every member in turn; bytes after the last member that
/// do not start a gzip header are ignored. Throws ContainerError.
void gunzip_pieces(std::string_view bytes, const PieceFn& piece, InflateAllowance& allowance);

/// gunzip_pieces over a gzip file, read in chunks.
void gunzip_file_pieces(const std::filesystem::path& path, const PieceFn& piece, InflateAllowance& allowance);

/// Receives the start of one zip member (its name as stored, UTF-8) and returns where its content goes; an empty
/// piece ends the member.
using ZipMemberStart = std::function<PieceFn(std::string_view name)>;

/// Calls `on_member` for each member of zip bytes whose name ends in ".xml" (any case), in archive order, and
/// streams its content to the function it returns. Refuses archives with more than MAX_ZIP_MEMBERS members or
/// with members that share bytes. Throws ContainerError; exceptions from the callbacks pass through.
void zip_xml_pieces(std::string_view bytes, const ZipMemberStart& on_member, InflateAllowance& allowance);

/// zip_xml_pieces over a zip file on disk.
void zip_xml_file_pieces(const std::filesystem::path& path, const ZipMemberStart& on_member,
                         InflateAllowance& allowance);

/// The whole content of a file. Throws ContainerError with the system's description.
std::string read_file(const std::filesystem::path& path);

/// Decompressed content of gzip bytes, every member in turn. Throws ContainerError.
std::string gunzip(std::string_view bytes, std::size_t limit = MAX_DOCUMENT_BYTES);

/// Decompressed content of a gzip file, read in chunks. Throws ContainerError.
std::string gunzip_file(const std::filesystem::path& path, std::size_t limit = MAX_DOCUMENT_BYTES);

/// Receives one zip member: its name as stored (UTF-8) and its whole content.
using ZipMemberFn = std::function<void(std::string_view name, std::string_view content)>;

/// Calls `on_member` for each member of zip bytes whose name ends in ".xml" (any case), in archive order, with its
/// whole content; `limit` caps the archive's decompressed bytes. Throws ContainerError.
void read_zip_xml(std::string_view bytes, const ZipMemberFn& on_member, std::size_t limit = MAX_DOCUMENT_BYTES);

/// read_zip_xml over a zip file on disk.
void read_zip_xml_file(const std::filesystem::path& path, const ZipMemberFn& on_member,
                       std::size_t limit = MAX_DOCUMENT_BYTES);

}  // namespace vk
