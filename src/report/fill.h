// Filling the {{name}} placeholders of the report's templates (the page and the domain index).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vk {

/// Placeholder name to the text that replaces it.
using PageValues = std::map<std::string, std::string, std::less<>>;

/// One left-to-right pass over `tmpl` replacing each {{name}} ([a-z_]+) with its value, never rescanning inserted
/// values. An include's text is itself scanned for value placeholders (but may not include again). Any other "{{"
/// is copied as it is. Throws std::logic_error for a name outside the placeholders and includes of the report's
/// templates (the page and the domain index), or one without a value.
std::string fill_template(std::string_view tmpl, const PageValues& values, const PageValues& includes = {});

/// As fill_template, but hands the filled page to `emit` piece by piece in order instead of joining it.
void fill_template_to(std::string_view tmpl, const PageValues& values, const PageValues& includes,
                      const std::function<void(std::string_view)>& emit);

/// The three embedded files the page template includes: page_css, status_js and page_js. A self-contained page's
/// style sheet does not import the web fonts.
PageValues page_includes(bool self_contained = false);

}  // namespace vk
