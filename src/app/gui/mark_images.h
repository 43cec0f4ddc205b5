// The product mark as base64 PNG text, for the header and the About window.
#pragma once

namespace vk::gui {

/// 48 x 48 PNG with transparency, base64.
extern const char* const MARK_48_PNG;
/// 80 x 80 PNG with transparency, base64.
extern const char* const MARK_80_PNG;

}  // namespace vk::gui
