#include "ingest/containers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/text.h"

namespace vk {
namespace {

constexpr std::size_t CHUNK = 64 * 1024;

std::string limit_text(std::size_t limit) {
    constexpr std::size_t gib = std::size_t{1} << 30;
    if (limit >= gib && limit % gib == 0) return std::to_string(limit / gib) + " GiB";
    return std::to_string(limit) + " bytes";
}

std::string limit_message(std::size_t limit) {
    return "document size limit exceeded (more than " + limit_text(limit) + ")";
}

[[noreturn]] void throw_limit(std::size_t limit) { throw ContainerError(limit_message(limit)); }

[[noreturn]] void throw_errno(int err) { throw UnreadError(std::strerror(err)); }

Fd open_regular(const std::filesystem::path& path, struct stat& st) {
    // O_NONBLOCK: a FIFO with a report's name must not hang the run waiting for a writer.
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (f.fd < 0) throw_errno(errno);
    if (::fstat(f.fd, &st) != 0) throw_errno(errno);
    // Opening a folder succeeds on Linux; reading it is what fails.
    if (S_ISDIR(st.st_mode)) throw_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) throw UnreadError("not a regular file");
    return Fd(f.release());
}

/// Reads up to `cap` bytes; 0 at the end of the file.
std::size_t read_some(int fd, char* buf, std::size_t cap) {
    for (;;) {
        ssize_t n = ::read(fd, buf, cap);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw_errno(errno);
    }
}

/// A window over gzip input that can be refilled without losing unconsumed bytes.
struct GzInput {
    const unsigned char* data = nullptr;
    std::size_t avail = 0;
    int fd = -1;  // -1: the whole input is already in `data`
    std::vector<unsigned char> buf;

    /// Appends more bytes after the unconsumed ones; false at the end of input.
    bool more() {
        if (fd < 0) return false;
        if (buf.empty()) buf.resize(CHUNK);
        if (avail > 0) std::memmove(buf.data(), data, avail);
        std::size_t n = read_some(fd, reinterpret_cast<char*>(buf.data() + avail), buf.size() - avail);
        data = buf.data();
        avail += n;
        return n > 0;
    }
};

struct InflateGuard {
    z_stream* zs;
    ~InflateGuard() { inflateEnd(zs); }
};

/// Counts `n` more decompressed bytes against the file's allowance.
void take(InflateAllowance& a, std::size_t n) {
    if (n > a.limit - a.used) throw_limit(a.limit);
    a.used += n;
}

void gunzip_input(GzInput& in, const PieceFn& piece, InflateAllowance& allowance) {
    z_stream zs{};
    // 15 + 32: a window of 32 KiB and automatic detection of the gzip (or zlib) wrapper.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) throw ContainerError("cannot start gzip decompression");
    InflateGuard guard{&zs};

    std::vector<unsigned char> chunk(CHUNK);
    for (;;) {
        // One member.
        for (;;) {
            zs.next_in = const_cast<unsigned char*>(in.data);
            zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.avail, 1u << 30));
            const uInt given = zs.avail_in;
            zs.next_out = chunk.data();
            zs.avail_out = static_cast<uInt>(chunk.size());
            int ret = inflate(&zs, Z_NO_FLUSH);
            const std::size_t used = given - zs.avail_in;
            in.data += used;
            in.avail -= used;
            const std::size_t produced = chunk.size() - zs.avail_out;
            take(allowance, produced);
            // The reader wants no more: the rest of the file is never inflated.
            if (produced > 0 && !piece({reinterpret_cast<const char*>(chunk.data()), produced})) return;
            if (ret == Z_STREAM_END) break;
            if (ret == Z_OK) continue;
            if (ret == Z_BUF_ERROR && in.avail == 0) {
                // No progress without more input: a member that is cut off is an error.
                if (!in.more()) throw ContainerError("gzip data is truncated");
                continue;
            }
            if (ret == Z_MEM_ERROR) throw std::bad_alloc();
            throw ContainerError(std::string("invalid gzip data: ") + (zs.msg ? zs.msg : zError(ret)));
        }
        // Between members: NUL padding is skipped; bytes that start a gzip header are the next
        // member; anything else (Mimecast ends its files with CRLF) is ignored.
        for (;;) {
            while (in.avail > 0 && *in.data == 0) {
                ++in.data;
                --in.avail;
            }
            if (in.avail > 0) break;
            if (!in.more()) return;
        }
        if (in.data[0] != 0x1f) return;
        if (in.avail < 2 && !in.more()) return;
        if (in.avail < 2 || in.data[1] != 0x8b) return;
        inflateReset(&zs);
    }
}

/// A piece function that appends to `out`.
PieceFn append_to(std::string& out) {
    return [&out](std::string_view p) {
        out.append(p);
        return true;
    };
}

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

std::string zip_code_text(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

bool ends_with_xml(std::string_view name) {
    if (name.size() < 4) return false;
    std::string_view tail = name.substr(name.size() - 4);
    static constexpr std::string_view want = ".xml";
    for (std::size_t i = 0; i < 4; ++i) {
        if (lower_ascii(tail[i]) != want[i]) return false;
    }
    return true;
}

std::uint32_t le16_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t le32_at(std::string_view b, std::size_t at) { return le16_at(b, at) | le16_at(b, at + 2) << 16; }

/// Reads `n` bytes at `offset` of the archive; fewer at its end.
using ArchiveRead = std::function<std::string(std::uint64_t offset, std::size_t n)>;

[[noreturn]] void throw_overlap() { throw ContainerError("zip members overlap (an archive that reuses its bytes)"); }

/// Refuses an archive whose members share bytes: twenty directory entries that point at one stream would inflate
/// it twenty times. The spans come from the central directory and each member's local header. libzip's own
/// consistency check (ZIP_CHECKCONS) is not used: it refuses the data descriptors of streamed zips.
void check_no_overlap(zip_t* za, std::uint64_t size, const ArchiveRead& read) {
    const zip_int64_t n = zip_get_num_entries(za, 0);
    std::vector<std::uint64_t> comp(static_cast<std::size_t>(n));
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE))
            throw ContainerError(zip_strerror(za));
        comp[static_cast<std::size_t>(i)] = st.comp_size;
        total += st.comp_size;
    }
    // Members that do not share bytes fit in the archive side by side.
    if (total > size) throw_overlap();

    // The end of central directory record: 22 bytes and a comment of at most 65535.
    const std::uint64_t tail_at = size > 22 + 65535 ? size - 22 - 65535 : 0;
    const std::string tail = read(tail_at, static_cast<std::size_t>(size - tail_at));
    std::size_t eocd = std::string::npos;
    for (std::size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;)
        if (le32_at(tail, i) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd == std::string::npos) return;  // libzip found its own way in (zip64): the sizes above still hold
    const std::uint32_t count = le16_at(tail, eocd + 10), cd_size = le32_at(tail, eocd + 12),
                        cd_offset = le32_at(tail, eocd + 16);
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF || count != n) return;
    // Sixteen entries with the longest names, extra fields and comments: a directory said to be larger is no
    // directory of these members, and is never read whole.
    if (cd_size > MAX_ZIP_MEMBERS * (46 + 3 * 65535)) throw ContainerError(zip_code_text(ZIP_ER_INCONS));
    const std::string cd = read(cd_offset, cd_size);
    struct Span {
        std::uint64_t begin, end;
    };
    std::vector<Span> spans;
    std::size_t at = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        if (at + 46 > cd.size() || le32_at(cd, at) != 0x02014b50) return;
        const std::uint32_t local = le32_at(cd, at + 42);
        if (local == 0xFFFFFFFF) return;
        const std::uint32_t name_size = le16_at(cd, at + 28);
        if (at + 46 + name_size > cd.size()) return;
        // The local header must be a header of this member. Its sizes, CRC and extra fields may differ from the
        // directory's: streaming writers leave them to a data descriptor, and Info-ZIP keeps more times locally.
        const std::string header = read(local, 30 + name_size);
        if (header.size() < 30 + name_size || le32_at(header, 0) != 0x04034b50 || le16_at(header, 26) != name_size ||
            std::string_view(header).substr(30) != std::string_view(cd).substr(at + 46, name_size))
            throw ContainerError(zip_code_text(ZIP_ER_INCONS));
        const std::uint64_t data_at = std::uint64_t{local} + 30 + le16_at(header, 26) + le16_at(header, 28);
        spans.push_back({local, data_at + comp[static_cast<std::size_t>(i)]});
        at += 46 + le16_at(cd, at + 28) + le16_at(cd, at + 30) + le16_at(cd, at + 32);
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].begin < spans[i - 1].end) throw_overlap();
}

void each_xml_member(zip_t* za, std::uint64_t size, const ArchiveRead& read, const ZipMemberStart& on_member,
                     InflateAllowance& allowance) {
    const zip_int64_t n = zip_get_num_entries(za, 0);
    if (n > static_cast<zip_int64_t>(MAX_ZIP_MEMBERS))
        throw ContainerError("more than " + std::to_string(MAX_ZIP_MEMBERS) + " members in the archive (" +
                             std::to_string(n) + ")");
    check_no_overlap(za, size, read);
    std::vector<char> buf(CHUNK);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za, index, ZIP_FL_ENC_STRICT);
        if (raw == nullptr) throw ContainerError(zip_strerror(za));
        const std::string name(raw);
        if (!ends_with_xml(name)) continue;
        ZipFilePtr file(zip_fopen_index(za, index, 0));
        if (!file) throw ContainerError(name + ": " + zip_strerror(za));
        const PieceFn piece = on_member(name);
        // The member's declared size is never trusted: read in chunks until the data ends.
        for (;;) {
            zip_int64_t got = zip_fread(file.get(), buf.data(), buf.size());
            if (got < 0) throw ContainerError(name + ": " + zip_file_strerror(file.get()));
            if (got == 0) break;
            const auto bytes = static_cast<std::size_t>(got);
            if (bytes > allowance.limit - allowance.used)
                throw ContainerError(name + ": " + limit_message(allowance.limit));
            allowance.used += bytes;
            if (!piece({buf.data(), bytes})) break;
        }
        file.reset();
        piece({});  // the member's end
    }
}

}  // namespace

BudgetClaim::BudgetClaim(BudgetClaim&& o) noexcept
    : budget(o.budget), place(o.place), held(std::exchange(o.held, 0)) {}

BudgetClaim& BudgetClaim::operator=(BudgetClaim&& o) noexcept {
    if (this != &o) {
        claim_less(*this, held);
        budget = o.budget;
        place = o.place;
        held = std::exchange(o.held, 0);
    }
    return *this;
}

BudgetClaim::~BudgetClaim() { claim_less(*this, held); }

void claim_more(BudgetClaim& claim, std::size_t bytes) {
    const std::size_t limit = claim.budget ? claim.budget->limit : READ_BUDGET_BYTES;
    if (bytes > limit - claim.held)
        throw ContainerError("needs more memory than the reading budget of " + std::to_string(limit >> 20) + " MiB");
    if (claim.budget) {
        ReadBudget& b = *claim.budget;
        std::unique_lock lock(b.m);
        // The oldest file never waits: every file after it waits for its results, and so does the budget.
        b.freed.wait(lock, [&] { return b.stopped || b.held + bytes <= b.limit || claim.place <= b.oldest; });
        if (b.stopped) throw ContainerError("the run was stopped");
        b.held += bytes;
    }
    claim.held += bytes;
}

void claim_less(BudgetClaim& claim, std::size_t bytes) {
    bytes = std::min(bytes, claim.held);
    if (bytes == 0) return;
    claim.held -= bytes;
    if (!claim.budget) return;
    {
        std::lock_guard lock(claim.budget->m);
        claim.budget->held -= bytes;
    }
    claim.budget->freed.notify_all();
}

void budget_advance(ReadBudget& budget, std::size_t place) {
    {
        std::lock_guard lock(budget.m);
        budget.oldest = place;
    }
    budget.freed.notify_all();
}

void budget_stop(ReadBudget& budget) {
    {
        std::lock_guard lock(budget.m);
        budget.stopped = true;
    }
    budget.freed.notify_all();
}

void read_file_pieces(const std::filesystem::path& path, const PieceFn& piece, InflateAllowance& allowance) {
    struct stat st {};
    Fd f = open_regular(path, st);
    // A plain report is one document too, and holds to the same cap.
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > allowance.limit - allowance.used)
        throw_limit(allowance.limit);
    std::vector<char> buf(CHUNK);
    for (;;) {
        std::size_t n = read_some(f.fd, buf.data(), buf.size());
        if (n == 0) return;
        take(allowance, n);
        if (!piece({buf.data(), n})) return;
    }
}

void gunzip_pieces(std::string_view bytes, const PieceFn& piece, InflateAllowance& allowance) {
    GzInput in;
    in.data = reinterpret_cast<const unsigned char*>(bytes.data());
    in.avail = bytes.size();
    gunzip_input(in, piece, allowance);
}

void gunzip_file_pieces(const std::filesystem::path& path, const PieceFn& piece, InflateAllowance& allowance) {
    struct stat st {};
    Fd f = open_regular(path, st);
    GzInput in;
    in.fd = f.fd;
    gunzip_input(in, piece, allowance);
}

void zip_xml_pieces(std::string_view bytes, const ZipMemberStart& on_member, InflateAllowance& allowance) {
    // libzip takes an empty input for a new, empty archive; as a report file it is no zip at all.
    if (bytes.empty()) throw ContainerError(zip_code_text(ZIP_ER_NOZIP));
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (src == nullptr) {
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw ContainerError(text);
    }
    ZipPtr za(zip_open_from_source(src, ZIP_RDONLY, &err));
    if (!za) {
        zip_source_free(src);
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw ContainerError(text);
    }
    zip_error_fini(&err);
    const ArchiveRead read = [bytes](std::uint64_t offset, std::size_t n) {
        if (offset >= bytes.size()) return std::string();
        return std::string(bytes.substr(static_cast<std::size_t>(offset), n));
    };
    each_xml_member(za.get(), bytes.size(), read, on_member, allowance);
}

void zip_xml_file_pieces(const std::filesystem::path& path, const ZipMemberStart& on_member,
                         InflateAllowance& allowance) {
    struct stat st {};
    Fd f = open_regular(path, st);
    if (st.st_size == 0) throw ContainerError(zip_code_text(ZIP_ER_NOZIP));
    const int fd = ::dup(f.fd);  // one for libzip, one for the checks
    if (fd < 0) throw_errno(errno);
    Fd own(fd);
    int code = 0;
    ZipPtr za(zip_fdopen(f.fd, 0, &code));
    if (!za && (code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_MEMORY))
        throw UnreadError(zip_code_text(code));
    if (!za) throw ContainerError(zip_code_text(code));
    f.release();  // the archive owns the descriptor now
    const ArchiveRead read = [fd](std::uint64_t offset, std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw_errno(errno);
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    };
    each_xml_member(za.get(), static_cast<std::uint64_t>(st.st_size), read, on_member, allowance);
}

std::string read_file(const std::filesystem::path& path) {
    std::string out;
    InflateAllowance allowance;
    read_file_pieces(path, append_to(out), allowance);
    return out;
}

std::string gunzip(std::string_view bytes, std::size_t limit) {
    std::string out;
    InflateAllowance allowance{limit};
    gunzip_pieces(bytes, append_to(out), allowance);
    return out;
}

std::string gunzip_file(const std::filesystem::path& path, std::size_t limit) {
    std::string out;
    InflateAllowance allowance{limit};
    gunzip_file_pieces(path, append_to(out), allowance);
    return out;
}

namespace {

/// Gathers each member whole and hands it on at its end.
ZipMemberStart whole_members(const ZipMemberFn& on_member, std::string& name, std::string& content) {
    return [&](std::string_view n) -> PieceFn {
        name = n;
        content.clear();
        return [&](std::string_view p) {
            if (p.empty()) {
                on_member(name, content);
                return true;
            }
            content.append(p);
            return true;
        };
    };
}

}  // namespace

void read_zip_xml(std::string_view bytes, const ZipMemberFn& on_member, std::size_t limit) {
    std::string name, content;
    InflateAllowance allowance{limit};
    zip_xml_pieces(bytes, whole_members(on_member, name, content), allowance);
}

void read_zip_xml_file(const std::filesystem::path& path, const ZipMemberFn& on_member, std::size_t limit) {
    std::string name, content;
    InflateAllowance allowance{limit};
    zip_xml_file_pieces(path, whole_members(on_member, name, content), allowance);
}

}  // namespace vk
