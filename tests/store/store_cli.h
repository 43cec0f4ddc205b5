// What the command-line tests of the server stores share: texts made comparable across runs, the corpus split
// between two importers, and a run's figures as its console tells them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vk::testing {

/// The text without its generation time and with `name` (a store, a folder) replaced by `as`: the parts that
/// differ between two runs.
inline std::string comparable(std::string text, const std::string& name, const std::string& as = "STORE") {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d UTC)");
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + as.size()))
        text.replace(at, name.size(), as);
    return std::regex_replace(text, stamp, "GENERATED");
}

/// Copies the files of `corpus` into `dir`/a (the first two thirds) and `dir`/b (the last two thirds), so that
/// two importers share the middle third.
inline void split_corpus(const std::filesystem::path& corpus, const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(corpus))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path rel = fs::relative(files[i], corpus);
        const bool in_a = i < files.size() * 2 / 3, in_b = i >= files.size() / 3;
        for (const auto& [side, in] : {std::pair{"a", in_a}, std::pair{"b", in_b}}) {
            if (!in) continue;
            fs::create_directories((dir / side / rel).parent_path());
            fs::copy_file(files[i], dir / side / rel);
        }
    }
}

/// The figure lines a run prints (from "Aggregating" to the page), sorted, with the domains of the domain line
/// sorted too: what two runs over the same reports share whatever order they met them in. "<none>" when the
/// run printed none.
inline std::vector<std::string> console_figures(const std::string& out) {
    const auto from = out.find("\nAggregating ");
    if (from == std::string::npos) return {"<none>"};
    std::istringstream in(out.substr(from, out.find("\nBuilding HTML") - from));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("  Domains    : ")) {
            std::vector<std::string> names;
            std::istringstream list(line.substr(15));
            for (std::string name; std::getline(list, name, ',');) names.push_back(name.substr(name[0] == ' '));
            std::sort(names.begin(), names.end());
            line = "  Domains    :";
            for (const std::string& name : names) line += " " + name;
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace vk::testing
