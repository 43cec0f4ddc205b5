#include "common/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

#include "common/errors.h"

namespace vk {

static std::string home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "~";
}

std::filesystem::path resolve_user_path(std::string_view text) {
    namespace fs = std::filesystem;
    std::string s(text);
    // Only "~" alone or "~/..." means the current user's home.
    if (s == "~" || s.starts_with("~/")) s = home_folder() + s.substr(1);
    fs::path p(s);
    std::error_code ec;
    if (p.is_relative()) {
        // The working folder may have been removed under a running shell; only absolute paths work then.
        const fs::path cwd = fs::current_path(ec);
        if (ec)
            throw ReportError("Cannot resolve the relative path '" + std::string(text) + "': the working folder " +
                              (ec == std::errc::no_such_file_or_directory ? std::string("no longer exists")
                                                                           : "cannot be read (" + ec.message() + ")"));
        p = s.empty() ? cwd : cwd / p;
    }
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) resolved = p.lexically_normal();
    // A missing tail like "sub/.." normalises to "dir/"; the resolved form has no trailing separator.
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved;
}

}  // namespace vk
