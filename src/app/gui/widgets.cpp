/*
 * Draws the window's own button, text entry, progress bar and checkbox in the dark palette. The
 * button and the entry keep their colours in fields and rebuild their whole style sheet when one
 * changes. The progress bar separates deciding from painting: set(), the timer and a resize go
 * through _redraw(), which stores a look that paintEvent() replays. The checkbox pairs a
 * hand-painted indicator with a text label.
 */
#include "app/gui/widgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QStyleOptionButton>
#include <QHBoxLayout>
#include <algorithm>

namespace vk::gui {

// A quarter of the bar, but at least 60 pixels: 100 for a width of 400, 60 for a width of 200.
int block_width(int w) { return std::max(60, w / 4); }

// The block enters from beyond the left edge and leaves past the right, clipped to the bar. With w
// = 400 the block is 100 wide: pos 0 gives {0, 0}, pos 60 gives {150, 250} and pos 117 gives {387,
// 400}.
Span block_span(int w, int pos) {
    const int bw = block_width(w);
    // Same order of operations as the sweep was designed with: fraction first, then scale, then cut.
    const int x1 = static_cast<int>(static_cast<double>(pos) / 120.0 * static_cast<double>(w + bw)) - bw;
    return {std::max(0, x1), std::min(w, x1 + bw)};
}

// The cast cuts the fraction: 33 percent of 250 is 82.5 and gives 82.
int fill_width(int w, int pct) { return static_cast<int>(static_cast<double>(w) * pct / 100.0); }

// ---- HoverButton -----------------------------------------------------------

HoverButton::HoverButton(const QString& text, QColor bg_normal, QColor bg_hover, QWidget* parent)
    : QPushButton(text, parent), _bg_n(bg_normal), _bg_h(bg_hover), _bg(bg_normal) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    restyle();
}

void HoverButton::set_extra_style(const QString& declarations, const QString& pressed_text) {
    _extra = declarations;
    _pressed_text = pressed_text;
    restyle();
}

// Leaves _bg_n alone, so on an enabled button the colour lasts only until the pointer next enters
// or leaves.
void HoverButton::set_background(QColor bg) {
    _bg = bg;
    restyle();
}

void HoverButton::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    // A disabled button keeps the colour it was given (the run button stays MUTED while running).
    if (isEnabled()) set_background(_bg_h);
}

void HoverButton::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    if (isEnabled()) set_background(_bg_n);
}

void HoverButton::restyle() {
    // One arg() call fills all four places at once, so a percent sign and digit inside _extra are
    // not taken for a placeholder.
    QString css = QStringLiteral("QPushButton { background-color: %1; border: 0px; %2 }"
                                 "QPushButton:pressed { background-color: %3; %4 }")
                      .arg(hex(_bg), _extra, hex(_bg_h),
                           _pressed_text.isEmpty() ? QString() : QStringLiteral("color: %1;").arg(_pressed_text));
    // The disabled look keeps the chosen background and text colour instead of the style's grey.
    css += QStringLiteral("QPushButton:disabled { background-color: %1; %2 }").arg(hex(_bg), _extra);
    setStyleSheet(css);
}

// ---- FlatEntry -------------------------------------------------------------

FlatEntry::FlatEntry(QWidget* parent) : QLineEdit(parent), _ring(BORDER) {
    setFrame(false);
    restyle();
}

void FlatEntry::set_inner_space(int vertical) {
    _pad_v = vertical;
    restyle();
}

void FlatEntry::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Only the ring's colour changes, not its one-pixel width, so the text doesn't shift when
    // focus comes or goes.
    _ring = ACCENT;
    restyle();
}

void FlatEntry::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    _ring = BORDER;
    restyle();
}

void FlatEntry::paintEvent(QPaintEvent* event) {
    QLineEdit::paintEvent(event);
    // Qt draws the insertion cursor in the text colour; draw it again in ACCENT on top.
    if (!hasFocus() || hasSelectedText()) return;
    QPainter p(this);
    // cursorRect() is the one-pixel cursor widened by 5 pixels on the left (and 4 on the right).
    const QRect r = cursorRect();
    p.fillRect(QRect(r.left() + 5, r.top(), 1, r.height()), ACCENT);
}

void FlatEntry::restyle() {
    // Each arg() fills the lowest placeholders still left, so the chain must keep this order:
    // three colours, the padding, two colours.
    setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; color: %2; border: 1px solid %3;"
                                 " padding: %4px 4px; selection-background-color: %5; selection-color: %6; }")
                      .arg(hex(SURFACE2), hex(TEXT), hex(_ring))
                      .arg(_pad_v)
                      .arg(hex(ACCENT2), hex(TEXT)));
}

// ---- ProgressBar -----------------------------------------------------------

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(4);
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(false);
    _timer.setInterval(16);
    connect(&_timer, &QTimer::timeout, this, &ProgressBar::_tick);
    _redraw();
}

void ProgressBar::set(int pct) {
    // Cleared before the redraw, which would otherwise draw the moving block instead of the fill.
    _anim = false;
    _timer.stop();
    _pct = std::clamp(pct, 0, 100);
    _redraw();
}

void ProgressBar::indeterminate(bool on) {
    _anim = on;
    if (!on) return;  // the next step stops the timer; the last block stays drawn
    _tick();
    if (!_timer.isActive()) _timer.start();
}

void ProgressBar::_tick() {
    if (!_anim) {
        _timer.stop();
        return;
    }
    // Steps of 3 through 120 positions make a sweep of 40 ticks, about 640 ms at the 16 ms
    // interval.
    _pos = (_pos + 3) % 120;
    _redraw();
}

void ProgressBar::_redraw() {
    const int w = width();
    const int h = height();
    // The bar starts empty and stays so when the fill comes to 0 pixels, so only the track shows.
    Look look{w, h, {}, {}};
    if (_anim) {
        look.bar = block_span(w, _pos);
        look.colour = ACCENT;
    } else if (const int fw = fill_width(w, _pct); fw > 0) {
        look.bar = {0, fw};
        look.colour = _pct == 100 ? GREEN : ACCENT;
    }
    _look = look;
    update();
}

void ProgressBar::paintEvent(QPaintEvent*) {
    // Paints what the last redraw decided, so an expose never changes the look.
    QPainter p(this);
    p.fillRect(rect(), DIM);
    if (_look.bar.x2 > _look.bar.x1) p.fillRect(QRect(_look.bar.x1, 0, _look.bar.x2 - _look.bar.x1, _look.h), _look.colour);
}

void ProgressBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The stored look holds pixel positions for the old width, so it must be worked out again.
    _redraw();
}

// ---- Checkbox --------------------------------------------------------------

namespace {

// The indicator alone: a SURFACE2 square with an ACCENT tick, no focus ring.
class Indicator : public QCheckBox {
public:
    explicit Indicator(QWidget* parent) : QCheckBox(parent) {
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(18, 18);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The half-pixel offsets centre the one-pixel pen on whole pixels, so the outline stays
        // sharp under antialiasing.
        const QRectF box(2.5, 2.5, 13, 13);
        p.setPen(QPen(BORDER, 1));
        p.setBrush(SURFACE2);
        p.drawRect(box);
        if (!isChecked()) return;
        QPainterPath tick;
        tick.moveTo(5.5, 9.5);
        tick.lineTo(8, 12.5);
        tick.lineTo(13, 5.5);
        p.setPen(QPen(ACCENT, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    }
    // Makes the whole 18 x 18 widget clickable; the base class would go by the style's own
    // geometry, which this painting doesn't follow.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace

Checkbox::Checkbox(const QString& text, bool checked, QWidget* parent, QColor bg) : QWidget(parent) {
    // A plain QWidget subclass doesn't paint its style-sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("background-color: %1;").arg(hex(bg)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    _box = new Indicator(this);
    _box->setChecked(checked);
    _label = new QLabel(text, this);
    _label->setFont(make_font(fonts().small));
    _label->setStyleSheet(QStringLiteral("color: %1; background-color: %2;").arg(hex(TEXT), hex(bg)));
    _label->setCursor(Qt::PointingHandCursor);
    row->addWidget(_box);
    row->addWidget(_label);
}

}  // namespace vk::gui
