// The window's dark palette and the platform font sets.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace vk::gui {

/// Window background.
inline const QColor BG{0x0d, 0x11, 0x17};
/// Header bar, log box, menus, About window.
inline const QColor SURFACE{0x16, 0x1b, 0x22};
/// Entries, status bar, secondary buttons.
inline const QColor SURFACE2{0x1c, 0x23, 0x33};
/// One-pixel rings and separators.
inline const QColor BORDER{0x30, 0x36, 0x3d};
/// Accent text, focus rings, progress fill, run button.
inline const QColor ACCENT{0x00, 0xd4, 0xff};
/// Run button and menu entry under the pointer.
inline const QColor ACCENT2{0x00, 0x96, 0xb3};
/// Success.
inline const QColor GREEN{0x3f, 0xb9, 0x50};
/// Failure.
inline const QColor RED{0xf8, 0x51, 0x49};
/// Warnings and the running state.
inline const QColor YELLOW{0xd2, 0x99, 0x22};
/// Ordinary text.
inline const QColor TEXT{0xe6, 0xed, 0xf3};
/// Secondary text and section labels.
inline const QColor SUBTEXT{0x7d, 0x85, 0x90};
/// Progress track; secondary buttons under the pointer.
inline const QColor DIM{0x21, 0x26, 0x2d};
/// Status dot at rest; run button while running.
inline const QColor MUTED{0x48, 0x4f, 0x58};

/// One font role: family, size in points, bold or not.
struct FontSpec {
    QString family;
    int points = 10;
    bool bold = false;
};

/// The six font roles of one platform.
struct FontSet {
    FontSpec title, head, body, small, mono_s, badge;
};

/// The font set for a platform: macOS, Windows, or the Linux set for anything else.
FontSet font_set(bool is_mac, bool is_windows);

/// The font set of the running platform, chosen once.
const FontSet& fonts();

/// A QFont for a role.
QFont make_font(const FontSpec& spec);

/// "#rrggbb" for style sheets.
QString hex(const QColor& c);

}  // namespace vk::gui
