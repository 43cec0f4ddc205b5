// The window's themed widgets: hover button, flat entry, thin progress bar, check box with label.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "app/gui/theme.h"

namespace vk::gui {

/// Horizontal extent [x1, x2) of a drawn rectangle; empty when x2 <= x1.
struct Span {
    int x1 = 0;
    int x2 = 0;
    bool operator==(const Span&) const = default;
};

/// Width of the running block on a bar `w` pixels wide: the larger of 60 and a quarter of the width.
int block_width(int w);

/// The running block at animation position `pos` on a bar `w` pixels wide, clipped to the bar.
Span block_span(int w, int pos);

/// Width of the fill for `pct` (already clamped) on a bar `w` pixels wide, cut toward zero.
int fill_width(int w, int pct);

/// A flat push button whose background follows the pointer.
class HoverButton : public QPushButton {
    Q_OBJECT
public:
    /// A button with background `bg_normal`, `bg_hover` under the pointer and while pressed.
    HoverButton(const QString& text, QColor bg_normal, QColor bg_hover, QWidget* parent = nullptr);

    /// Extra style-sheet declarations (text colour, padding, border) kept across background changes.
    void set_extra_style(const QString& declarations, const QString& pressed_text = {});
    /// Shows `bg` now without changing the normal or hover colour.
    void set_background(QColor bg);
    /// The background shown now.
    QColor background() const { return _bg; }
    /// The normal background.
    QColor normal_background() const { return _bg_n; }
    /// The background under the pointer.
    QColor hover_background() const { return _bg_h; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void restyle();

    QColor _bg_n;
    QColor _bg_h;
    QColor _bg;
    QString _extra;
    QString _pressed_text;
};

/// A flat single-line entry with a one-pixel ring: BORDER without focus, ACCENT with focus.
class FlatEntry : public QLineEdit {
    Q_OBJECT
public:
    /// An entry with SURFACE2 background, TEXT text and an ACCENT insertion cursor.
    explicit FlatEntry(QWidget* parent = nullptr);
    /// Inner space above and below the text, in pixels.
    void set_inner_space(int vertical);
    /// The colour of the ring shown now.
    QColor ring() const { return _ring; }

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void restyle();

    QColor _ring;
    int _pad_v = 0;
};

/// A thin bar that shows a fill percentage or a block sliding left to right.
class ProgressBar : public QWidget {
    Q_OBJECT
public:
    /// What the last redraw drew: the track and at most one rectangle over it.
    struct Look {
        int w = 0;
        int h = 0;
        Span bar;        ///< the fill or the block; empty when only the track shows
        QColor colour;   ///< colour of `bar`
        bool operator==(const Look&) const = default;
    };

    /// A 4-pixel bar on SURFACE.
    explicit ProgressBar(QWidget* parent = nullptr);

    /// Stops the animation and shows `pct` (clamped to 0..100) as a fill.
    void set(int pct);
    /// Turns the running block on or off; on takes its first step at once.
    void indeterminate(bool on);
    /// One animation step; stops the timer once the animation is off.
    void _tick();
    /// Recomputes the drawing for the current size and state.
    void _redraw();

    /// What is drawn now.
    const Look& look() const { return _look; }
    /// Whether the running block is on.
    bool animating() const { return _anim; }
    /// The animation position, 0 to 117 in steps of 3.
    int position() const { return _pos; }
    /// The fill percentage.
    int percentage() const { return _pct; }
    /// Sets the animation position (for tests and screenshots).
    void set_position(int pos) { _pos = pos; }
    /// Whether the step timer runs.
    bool timer_active() const { return _timer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool _anim = false;
    int _pct = 0;
    int _pos = 0;
    QTimer _timer;
    Look _look;
};

/// A check box whose indicator toggles and whose label beside it does not.
class Checkbox : public QWidget {
    Q_OBJECT
public:
    /// An indicator and a label with `text`, on `bg`.
    Checkbox(const QString& text, bool checked, QWidget* parent = nullptr, QColor bg = BG);
    /// The variable the box shows and sets.
    bool var() const { return _box->isChecked(); }
    /// Sets the variable.
    void set_var(bool on) { _box->setChecked(on); }
    /// The indicator.
    QCheckBox* indicator() const { return _box; }
    /// The label.
    QLabel* label() const { return _label; }

private:
    QCheckBox* _box;
    QLabel* _label;
};

}  // namespace vk::gui
