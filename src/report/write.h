// Writing a file so that readers see either the old or the complete new content.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vk {

/// Writes `text` to a new temporary file beside `path`, then renames it over `path`. On failure the temporary file
/// is removed, any earlier file at `path` is left as it was, and std::runtime_error names the path and the cause.
void write_file_atomic(const std::filesystem::path& path, std::string_view text);

/// As above, with the text handed to `write` by `produce` piece by piece, so that it is never held whole.
void write_file_atomic(const std::filesystem::path& path,
                       const std::function<void(const std::function<void(std::string_view)>& write)>& produce);

/// Why no file can be written at `path` (a folder there, its folder missing or read-only), or "" when one can.
/// Tries a temporary file beside it and removes it again, so a run can refuse before it reads anything.
std::string write_blocker(const std::filesystem::path& path);

}  // namespace vk
