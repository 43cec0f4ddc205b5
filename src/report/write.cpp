#include "report/write.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace vk {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

[[noreturn]] void fail(const fs::path& path, const std::string& cause) {
    throw std::runtime_error("Could not write " + path.string() + ": " + cause);
}

// Owns one open file descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int close() {
        if (fd < 0) return 0;
#ifdef _WIN32
        const int rc = ::_close(fd);
#else
        const int rc = ::close(fd);
#endif
        fd = -1;
        return rc;
    }
};

// Creates a file that did not exist before, like mkstemp, but with the normal permissions of new files
// (0666 less the umask) rather than 0600, so the report is as readable as any other file the user writes.
int create_new(const fs::path& p) {
#ifdef _WIN32
    int fd = -1;
    const errno_t err = ::_wsopen_s(&fd, p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYNO,
                                    _S_IREAD | _S_IWRITE);
    if (err != 0) errno = err;
    return err == 0 ? fd : -1;
#else
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

// Removes the temporary file unless it has been renamed into place.
struct TempFile {
    fs::path path;
    bool keep = false;
    ~TempFile() {
        if (path.empty() || keep) return;
        std::error_code ec;
        fs::remove(path, ec);
    }
};

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const std::size_t chunk = std::min<std::size_t>(text.size(), 1 << 20);
#ifdef _WIN32
        const int n = ::_write(fd, text.data(), static_cast<unsigned>(chunk));
#else
        const ssize_t n = ::write(fd, text.data(), chunk);
#endif
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string write_blocker(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return errno_text(EISDIR);
    const fs::path dir = path.parent_path();
    if (!fs::exists(dir, ec)) return errno_text(ENOENT);
    if (!fs::is_directory(dir, ec)) return errno_text(ENOTDIR);
    // Permissions alone do not tell: a read-only mount or an administrator's rights decide too.
    std::random_device seed;
    std::mt19937_64 rng(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, ".velmorakist-%016llx.tmp", static_cast<unsigned long long>(rng()));
        Fd probe;
        probe.fd = create_new(dir / name);
        if (probe.fd >= 0) {
            probe.close();
            fs::remove(dir / name, ec);
            return "";
        }
        if (errno != EEXIST) return errno_text(errno);
    }
    return "no unused temporary file name";
}

void write_file_atomic(const fs::path& path, std::string_view text) {
    write_file_atomic(path, [text](const std::function<void(std::string_view)>& write) { write(text); });
}

void write_file_atomic(const fs::path& path,
                       const std::function<void(const std::function<void(std::string_view)>& write)>& produce) {
    const fs::path dir = path.parent_path();
    std::random_device seed;
    std::mt19937_64 rng(seed());

    Fd file;
    TempFile temp;
    for (int attempt = 0; attempt < 100 && file.fd < 0; ++attempt) {
        // A fixed-length name: one derived from the target could pass the file system's name length limit.
        char name[40];
        std::snprintf(name, sizeof name, ".velmorakist-%016llx.tmp", static_cast<unsigned long long>(rng()));
        const fs::path candidate = dir / name;
        file.fd = create_new(candidate);
        if (file.fd >= 0) {
            temp.path = candidate;
        } else if (errno != EEXIST) {
            fail(path, errno_text(errno));
        }
    }
    if (file.fd < 0) fail(path, "no unused temporary file name");

    try {
        produce([&file](std::string_view piece) { write_all(file.fd, piece); });
    } catch (const std::system_error& e) {
        fail(path, e.code().message());
    }
#ifdef _WIN32
    if (::_commit(file.fd) != 0) fail(path, errno_text(errno));
#else
    // Flush to disk before the rename, so a crash cannot leave a renamed but empty report.
    if (::fsync(file.fd) != 0 && errno != EINVAL) fail(path, errno_text(errno));
#endif
    if (file.close() != 0) fail(path, errno_text(errno));

    std::error_code ec;
    fs::rename(temp.path, path, ec);
    if (ec) fail(path, ec.message());
    temp.keep = true;
}

}  // namespace vk
