/*
 * Chooses the font for each text role by platform and turns fonts and colours into the forms Qt
 * and its style sheets take.
 */
#include "app/gui/theme.h"

#include "app/platform.h"

namespace vk::gui {

FontSet font_set(bool is_mac, bool is_windows) {
    if (is_mac) {
        // The specs are positional, in FontSet's order: title, head, body, small, mono_s, badge;
        // swapping two would still compile.
        return {{"SF Pro Display", 20, true}, {"SF Pro Text", 13, true}, {"SF Pro Text", 12, false},
                {"SF Pro Text", 10, false},   {"Menlo", 10, false},      {"SF Pro Text", 10, true}};
    }
    if (is_windows) {
        return {{"Segoe UI", 18, true}, {"Segoe UI", 11, true}, {"Segoe UI", 10, false},
                {"Segoe UI", 9, false}, {"Consolas", 9, false}, {"Segoe UI", 9, true}};
    }
    return {{"DejaVu Sans", 16, true}, {"DejaVu Sans", 11, true},     {"DejaVu Sans", 10, false},
            {"DejaVu Sans", 9, false}, {"DejaVu Sans Mono", 9, false}, {"DejaVu Sans", 9, true}};
}

const FontSet& fonts() {
    // Built on the first call and shared by later ones, so the returned reference stays valid.
    static const FontSet set = font_set(IS_MAC, IS_WINDOWS);
    return set;
}

QFont make_font(const FontSpec& spec) {
    QFont f(spec.family, spec.points, spec.bold ? QFont::Bold : QFont::Normal);
    return f;
}

QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

}  // namespace vk::gui
