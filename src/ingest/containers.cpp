#include "ingest/containers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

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

[[noreturn]] void throw_errno(int err) { throw ContainerError(std::strerror(err)); }

/// Owns a POSIX file descriptor.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

Fd open_regular(const std::filesystem::path& path, struct stat& st) {
    // O_NONBLOCK: a FIFO with a report's name must not hang the run waiting for a writer.
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (f.fd < 0) throw_errno(errno);
    if (::fstat(f.fd, &st) != 0) throw_errno(errno);
    // Opening a folder succeeds on Linux; reading it is what fails.
    if (S_ISDIR(st.st_mode)) throw_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) throw ContainerError("not a regular file");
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

std::string gunzip_input(GzInput& in, std::size_t limit) {
    z_stream zs{};
    // 15 + 32: a window of 32 KiB and automatic detection of the gzip (or zlib) wrapper.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) throw ContainerError("cannot start gzip decompression");
    InflateGuard guard{&zs};

    std::string out;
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
            if (produced > limit - out.size()) throw_limit(limit);
            out.append(reinterpret_cast<const char*>(chunk.data()), produced);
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
            if (!in.more()) return out;
        }
        if (in.data[0] != 0x1f) return out;
        if (in.avail < 2 && !in.more()) return out;
        if (in.avail < 2 || in.data[1] != 0x8b) return out;
        inflateReset(&zs);
    }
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
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i]) return false;
    }
    return true;
}

void each_xml_member(zip_t* za, const ZipMemberFn& on_member, std::size_t limit) {
    const zip_int64_t n = zip_get_num_entries(za, 0);
    std::vector<char> buf(CHUNK);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za, index, ZIP_FL_ENC_STRICT);
        if (raw == nullptr) throw ContainerError(zip_strerror(za));
        const std::string name(raw);
        if (!ends_with_xml(name)) continue;
        ZipFilePtr file(zip_fopen_index(za, index, 0));
        if (!file) throw ContainerError(name + ": " + zip_strerror(za));
        // The member's declared size is never trusted: read in chunks until the data ends.
        std::string content;
        for (;;) {
            zip_int64_t got = zip_fread(file.get(), buf.data(), buf.size());
            if (got < 0) throw ContainerError(name + ": " + zip_file_strerror(file.get()));
            if (got == 0) break;
            if (static_cast<std::size_t>(got) > limit - content.size())
                throw ContainerError(name + ": " + limit_message(limit));
            content.append(buf.data(), static_cast<std::size_t>(got));
        }
        file.reset();
        on_member(name, content);
    }
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
    struct stat st {};
    Fd f = open_regular(path, st);
    std::string out;
    // A plain report is one document too, and holds to the same cap.
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > MAX_DOCUMENT_BYTES) throw_limit(MAX_DOCUMENT_BYTES);
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::vector<char> buf(CHUNK);
    for (;;) {
        std::size_t n = read_some(f.fd, buf.data(), buf.size());
        if (n == 0) return out;
        if (n > MAX_DOCUMENT_BYTES - out.size()) throw_limit(MAX_DOCUMENT_BYTES);
        out.append(buf.data(), n);
    }
}

std::string gunzip(std::string_view bytes, std::size_t limit) {
    GzInput in;
    in.data = reinterpret_cast<const unsigned char*>(bytes.data());
    in.avail = bytes.size();
    return gunzip_input(in, limit);
}

std::string gunzip_file(const std::filesystem::path& path, std::size_t limit) {
    struct stat st {};
    Fd f = open_regular(path, st);
    GzInput in;
    in.fd = f.fd;
    return gunzip_input(in, limit);
}

void read_zip_xml(std::string_view bytes, const ZipMemberFn& on_member, std::size_t limit) {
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
    each_xml_member(za.get(), on_member, limit);
}

void read_zip_xml_file(const std::filesystem::path& path, const ZipMemberFn& on_member, std::size_t limit) {
    struct stat st {};
    Fd f = open_regular(path, st);
    if (st.st_size == 0) throw ContainerError(zip_code_text(ZIP_ER_NOZIP));
    int code = 0;
    ZipPtr za(zip_fdopen(f.fd, 0, &code));
    if (!za) throw ContainerError(zip_code_text(code));
    f.release();  // the archive owns the descriptor now
    each_xml_member(za.get(), on_member, limit);
}

}  // namespace vk
