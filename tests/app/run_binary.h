// Runs the real velmorakist binary and captures its standard output, standard error and exit status.
#pragma once

#include "temp_dir.h"

#include <algorithm>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vk::testing {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    long max_rss_kib = 0;  // the child's peak resident set
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// Runs VK_BINARY (or `binary`) with `args` in `cwd`; extra "NAME=value" entries are added to the environment.
/// With `as_uid` the child drops to that user and group id before it starts, so that permissions apply to root too.
inline RunResult run_binary(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                            const std::vector<std::string>& extra_env = {}, std::optional<uid_t> as_uid = {},
                            const std::filesystem::path& binary = VK_BINARY) {
    namespace fs = std::filesystem;
    const TempDir capture;
    const fs::path out_path = capture.path / "out", err_path = capture.path / "err";

    std::vector<std::string> argv_s{binary.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // An extra entry replaces any inherited variable of the same name. Each run gets a lookup cache of its own
    // unless the test names one, so runs never answer each other's lookups.
    std::vector<std::string> env_s(extra_env.begin(), extra_env.end());
    const TempDir own_cache;
    if (std::none_of(extra_env.begin(), extra_env.end(), [](const std::string& x) { return x.starts_with("XDG_CACHE_HOME="); }))
        env_s.push_back("XDG_CACHE_HOME=" + own_cache.path.string());
    const std::size_t own = env_s.size();
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool overridden = false;
        for (std::size_t i = 0; i < own; ++i)
            overridden = overridden ||
                         entry.substr(0, entry.find('=') + 1) == std::string_view(env_s[i]).substr(0, env_s[i].find('=') + 1);
        if (!overridden) env_s.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    if (as_uid) {
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(125);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(125);
            if (::setgroups(0, nullptr) != 0 || ::setgid(*as_uid) != 0 || ::setuid(*as_uid) != 0) ::_exit(125);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid < 0) rc = errno;
    } else {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        fs::path old_cwd = fs::current_path();
        if (!cwd.empty()) fs::current_path(cwd);
        rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        if (!cwd.empty()) fs::current_path(old_cwd);
        posix_spawn_file_actions_destroy(&fa);
    }
    RunResult r;
    if (rc == 0) {
        int st = 0;
        struct rusage ru {};
        ::wait4(pid, &st, 0, &ru);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.max_rss_kib = ru.ru_maxrss;
    }
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}


}  // namespace vk::testing
