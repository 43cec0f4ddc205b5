// A POSIX file descriptor that closes itself, for code that checks files by descriptor before using them.
#pragma once

#include <unistd.h>

#include <utility>

namespace vk {

/// Owns a POSIX file descriptor (-1 for none) and closes it when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    /// Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }
};

}  // namespace vk
