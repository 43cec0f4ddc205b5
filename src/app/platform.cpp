/*
 * Runs outside programs through posix_spawnp, sets the certificate variables at start-up and tells
 * whether a window can be shown. Both launchers hand over an argument list directly, so no shell
 * interprets it: run_capture reads the child's output to its end, while launch_detached returns at
 * once. prepare_environment joins the two halves by giving run_capture to prepare_ca_bundle as the
 * source of the bundle path.
 */
#include "app/platform.h"

#include <array>
#include <cstdlib>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/text.h"

extern char** environ;

namespace vk {

#if defined(__APPLE__)
const bool IS_MAC = true;
#else
const bool IS_MAC = false;
#endif
#if defined(_WIN32)
const bool IS_WINDOWS = true;
#else
const bool IS_WINDOWS = false;
#endif

namespace {

// Owns the argv array that posix_spawnp wants.
struct CArgv {
    // These pointers borrow the strings' own buffers, so the vector passed in must outlive this
    // object and stay unmodified.
    std::vector<char*> ptrs;
    explicit CArgv(const std::vector<std::string>& argv) {
        for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
        // posix_spawnp finds the end of the arguments by this null pointer.
        ptrs.push_back(nullptr);
    }
};

// Ties the action list to a scope, so each early return destroys it; a copy would destroy the same
// list twice.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    FileActions actions;
    // The child runs these in order: drop the read end, make the write end its standard output,
    // then close the spare descriptor.
    posix_spawn_file_actions_addclose(&actions.fa, fds[0]);
    posix_spawn_file_actions_adddup2(&actions.fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions.fa, fds[1]);
    CArgv cargv(argv);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions.fa, nullptr, cargv.ptrs.data(), environ);
    // The parent must give up its write end, or read would never see end of file and the loop
    // below would hang.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after draining, because a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    return out;
}

bool launch_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    CArgv cargv(argv);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, cargv.ptrs.data(), environ) != 0) return false;
    // Reap it in the background so no zombie is left if the program lives on.
    std::thread([pid] {
        int status;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

void prepare_ca_bundle(const std::function<std::optional<std::string>()>& bundle_path_cmd) {
    std::optional<std::string> found;
    try {
        found = bundle_path_cmd();
    } catch (...) {
        // A command that throws counts as one that found nothing, so the fallback below still
        // applies.
        found.reset();
    }
    if (found) {
        const std::string path(trim_space(*found));
        if (!path.empty()) {
            setenv("SSL_CERT_FILE", path.c_str(), 1);
            setenv("CURL_CA_BUNDLE", path.c_str(), 1);
        }
    }
    // Reached with or without a bundle: it fills the variable only when unset, so a value from the
    // environment survives.
    if (!std::getenv("SSL_CERT_FILE")) setenv("SSL_CERT_FILE", "/etc/ssl/cert.pem", 1);
}

bool is_packaged_app(std::string_view argv0) { return argv0.find(".app/Contents/MacOS/") != std::string_view::npos; }

void prepare_environment(std::string_view argv0) {
    if (IS_MAC && is_packaged_app(argv0)) {
        // A bundled application does not see the system's OpenSSL CA store; certifi's bundle is the usual stand-in.
        prepare_ca_bundle([] { return run_capture({"python3", "-m", "certifi"}); });
    }
}

bool has_display() {
    if (IS_MAC || IS_WINDOWS) return true;
    // A variable that is set but empty counts as unset.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

int no_display() {
    std::cerr << "No display: give a FOLDER or --imap (see --help)" << std::endl;
    return 1;
}

std::string file_uri(const std::string& path) { return "file://" + percent_encode(path, "/"); }

// True means only that the launcher started; its exit status is not looked at.
bool open_in_browser(const std::string& path) {
    std::string uri = file_uri(path);
    if (IS_MAC) return launch_detached({"open", uri});
    return launch_detached({"xdg-open", uri});
}

}  // namespace vk
