// Resolving paths typed by users.
#pragma once

#include <filesystem>
#include <string_view>

namespace vk {

/// Leading "~" expanded to the home folder, made absolute from the working directory, links and dot parts resolved.
/// The path need not exist; an empty text is the working directory. Throws ReportError for a relative path when the
/// working directory is gone.
std::filesystem::path resolve_user_path(std::string_view text);

}  // namespace vk
