// Which file names are report files, and the order in which report files are loaded.
#pragma once

#include <filesystem>
#include <string_view>

namespace vk {

/// The container a report file's suffix selects; eml and mbox are mail that carries reports.
enum class ReportKind { none, xml, gzip, zip, eml, mbox };

/// Kind chosen by the name's suffix (from its last "." that is neither first nor last), compared lower-cased.
ReportKind report_kind(std::string_view file_name);

/// Path order: component by component, each compared by bytes, a component that is a prefix of another first.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vk
