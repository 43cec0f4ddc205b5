// The changes since last time as the page, the console, the results JSON and a webhook show them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analysis/changes.h"

namespace vk {

/// The page's "Changes" section: one card per change, or one line saying that nothing changed.
std::string changes_html(std::span<const Change> changes);

/// The console line of one change: "  ⚑  " and the change in words, safe for a terminal.
std::string change_line(const Change& change);

/// One object per change: kind, domain, day, text and its figures.
nlohmann::ordered_json changes_json(std::span<const Change> changes);

/// The webhook document: a `text` that chat services show as it is, and the changes; `domain` is the effective one.
std::string webhook_document(std::span<const Change> changes, std::string_view domain);

}  // namespace vk
