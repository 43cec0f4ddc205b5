// Writing a file so that readers see either the old or the complete new content.
#pragma once

#include <filesystem>
#include <string_view>

namespace vk {

/// Writes `text` to a new temporary file beside `path`, then renames it over `path`. On failure the temporary file
/// is removed, any earlier file at `path` is left as it was, and std::runtime_error names the path and the cause.
void write_file_atomic(const std::filesystem::path& path, std::string_view text);

}  // namespace vk
