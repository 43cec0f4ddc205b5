// The themed widgets: progress geometry and looks, focus ring, hover colours, check box label.
#include <QApplication>
#include <QEnterEvent>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "app/gui/theme.h"
#include "app/gui/widgets.h"

using namespace vk::gui;

// Re-declares cursorRect as public, because the base keeps it protected and the focus ring test
// needs it to find the pixel where the insertion cursor is painted. The inherited constructors let
// it stand in a layout like a plain FlatEntry.
class FocusEntry : public FlatEntry {
public:
    using FlatEntry::cursorRect;
    using FlatEntry::FlatEntry;
};

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills the table for the slot with the same name minus that suffix, so the two names must change
// together.
class WidgetsTest : public QObject {
    Q_OBJECT
private slots:
    void block_and_fill_geometry_data();
    void block_and_fill_geometry();
    void progress_set_clamps_and_colours_data();
    void progress_set_clamps_and_colours();
    void progress_animation_steps_wrap_and_stop();
    void progress_redraws_on_resize();
    void flat_entry_ring_follows_focus();
    void hover_button_swaps_background();
    void checkbox_label_does_not_toggle();
};

// The rows agree with a block of max(60, w / 4) px whose right edge lies at (w + bw) * pos / 120,
// rounded down, before clipping to the bar. For 400 at 3 that is 500 * 3 / 120 = 12, so the left
// edge of -88 is cut to 0. For 400 at 117 it is 487, which gives 387 to 487, cut at 400.
void WidgetsTest::block_and_fill_geometry_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("pos");
    QTest::addColumn<int>("bw");
    QTest::addColumn<int>("x1");
    QTest::addColumn<int>("x2");
    QTest::newRow("400 at 60") << 400 << 60 << 100 << 150 << 250;
    QTest::newRow("400 at 0: wholly left, nothing drawn") << 400 << 0 << 100 << 0 << 0;
    QTest::newRow("400 at 3: enters at the left") << 400 << 3 << 100 << 0 << 12;
    QTest::newRow("400 at 117: clipped at the right") << 400 << 117 << 100 << 387 << 400;
    QTest::newRow("200: 60 px minimum wins") << 200 << 60 << 60 << 70 << 130;
    QTest::newRow("1000: a quarter wins") << 1000 << 60 << 250 << 375 << 625;
    QTest::newRow("0 px bar") << 0 << 60 << 60 << 0 << 0;
}

void WidgetsTest::block_and_fill_geometry() {
    QFETCH(int, w);
    QFETCH(int, pos);
    QFETCH(int, bw);
    QFETCH(int, x1);
    QFETCH(int, x2);
    QCOMPARE(block_width(w), bw);
    const Span s = block_span(w, pos);
    // An empty block may be reported with any pair of ends as long as x2 does not exceed x1, so
    // rows that draw nothing do not pin exact numbers.
    if (x2 <= x1) {
        QVERIFY(s.x2 <= s.x1);
    } else {
        QCOMPARE(s.x1, x1);
        QCOMPARE(s.x2, x2);
    }
}

// The bar is 200 px wide, so the fill is pct * 2 after clamping to 0..100. The bare track rows
// carry an invalid colour because no fill colour is compared for them.
void WidgetsTest::progress_set_clamps_and_colours_data() {
    QTest::addColumn<int>("pct");
    QTest::addColumn<int>("fill");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("100 is full green") << 100 << 200 << GREEN;
    QTest::newRow("99 is 198 px accent") << 99 << 198 << ACCENT;
    QTest::newRow("150 behaves as 100") << 150 << 200 << GREEN;
    QTest::newRow("-5 is the bare track") << -5 << 0 << QColor();
    QTest::newRow("0 is the bare track") << 0 << 0 << QColor();
    QTest::newRow("1 on 200 px is 2 px") << 1 << 2 << ACCENT;
}

void WidgetsTest::progress_set_clamps_and_colours() {
    QFETCH(int, pct);
    QFETCH(int, fill);
    QFETCH(QColor, colour);
    ProgressBar bar;
    bar.resize(200, 4);
    // Starting the sweep first makes set() prove that it also ends a running animation, since
    // animating() must be false right after it.
    bar.indeterminate(true);
    bar.set(pct);
    QVERIFY(!bar.animating());
    QCOMPARE(bar.look().w, 200);
    if (fill == 0) {
        QVERIFY(bar.look().bar.x2 <= bar.look().bar.x1);
    } else {
        QCOMPARE(bar.look().bar, (Span{0, fill}));
        QCOMPARE(bar.look().colour, colour);
    }
    // What is painted is what the look says.
    const QImage img = bar.grab().toImage();
    // The two sampled pixels are the ends of the bar. At 99 the fill covers columns 0 to 197, so
    // column 199 still shows the track, and only a fill of 200 colours it.
    QCOMPARE(QColor(img.pixel(0, 1)), fill > 0 ? colour : DIM);
    QCOMPARE(QColor(img.pixel(199, 1)), fill == 200 ? GREEN : DIM);
}

void WidgetsTest::progress_animation_steps_wrap_and_stop() {
    ProgressBar bar;
    bar.resize(400, 4);
    QCOMPARE(bar.position(), 0);
    bar.indeterminate(true);  // first step at once
    QCOMPARE(bar.position(), 3);
    QVERIFY(bar.timer_active());
    // The drawn block must come from block_span, so the geometry table above covers the animation
    // too.
    QCOMPARE(bar.look().bar, block_span(400, 3));
    QCOMPARE(bar.look().colour, ACCENT);

    // One step adds 3, so 117 is the last position of a sweep: the next step would reach 120 and
    // starts over at 0.
    bar.set_position(117);
    bar._tick();
    QCOMPARE(bar.position(), 0);

    // Turning it on again while it runs must not start a second, faster sweep.
    bar.indeterminate(true);
    QCOMPARE(bar.position(), 3);
    // The steps so far were made by direct calls. This one waits for the timer itself to move the
    // block.
    QTRY_VERIFY(bar.position() > 3);

    // Off only clears the flag: the next step stops the timer and the last block stays drawn.
    bar.indeterminate(false);
    // No events are processed between here and the manual _tick, so the timer cannot slip in a
    // step of its own and change the look being compared.
    const auto before = bar.look();
    bar._tick();
    QVERIFY(!bar.timer_active());
    QCOMPARE(bar.look(), before);
    bar.set(0);
    QVERIFY(bar.look().bar.x2 <= bar.look().bar.x1);
}

void WidgetsTest::progress_redraws_on_resize() {
    QWidget host;
    auto* lay = new QVBoxLayout(&host);
    auto* bar = new ProgressBar(&host);
    lay->addWidget(bar);
    host.resize(200, 40);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    // The layout margins make the bar narrower than its host, so the expected fills are worked out
    // from the bar's own width and not from 200 or 600.
    const int w0 = bar->width();
    bar->set(50);
    QCOMPARE(bar->look().bar.x2, w0 / 2);
    host.resize(600, 40);
    QTRY_COMPARE(bar->look().w, bar->width());
    QVERIFY(bar->width() > w0);
    QCOMPARE(bar->look().bar.x2, bar->width() / 2);

    // The sweep goes on while the test waits for the resize, so the block is compared with the
    // position of that moment and not with a fixed one.
    bar->set_position(60);
    bar->indeterminate(true);
    host.resize(300, 40);
    QTRY_COMPARE(bar->look().w, bar->width());
    QCOMPARE(bar->look().bar, block_span(bar->width(), bar->position()));
    bar->set(0);
}

void WidgetsTest::flat_entry_ring_follows_focus() {
    QWidget host;
    auto* lay = new QVBoxLayout(&host);
    auto* entry = new FocusEntry(&host);
    auto* other = new FlatEntry(&host);
    lay->addWidget(entry);
    lay->addWidget(other);
    host.show();
    // Keyboard focus is given only inside an active window, so being exposed would not be enough
    // here. Moving the focus to the host afterwards gives both entries a start without a ring.
    QVERIFY(QTest::qWaitForWindowActive(&host));
    host.setFocus();
    QCOMPARE(entry->ring(), BORDER);
    QCOMPARE(other->ring(), BORDER);
    QTest::mouseClick(entry, Qt::LeftButton);
    QTRY_VERIFY(entry->hasFocus());
    QCOMPARE(entry->ring(), ACCENT);
    QVERIFY(entry->styleSheet().contains(ACCENT.name()));
    // The insertion cursor is drawn in ACCENT, not in the text colour.
    entry->setText("example.com");
    entry->setCursorPosition(4);
    const QRect cur = entry->cursorRect();
    // The rectangle QLineEdit reports begins 5 px left of the painted cursor, hence the offset. At
    // the left edge itself the pixel would be background.
    QCOMPARE(QColor(entry->grab().toImage().pixel(cur.left() + 5, cur.center().y())), ACCENT);
    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
    QCOMPARE(entry->ring(), BORDER);
    QCOMPARE(other->ring(), ACCENT);
}

void WidgetsTest::hover_button_swaps_background() {
    HoverButton b("Go", ACCENT, ACCENT2);
    QCOMPARE(b.background(), ACCENT);
    // The events are sent straight to the button, so the test needs neither a shown window nor a
    // real mouse pointer.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(&b, &enter);
    QCOMPARE(b.background(), ACCENT2);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&b, &leave);
    QCOMPARE(b.background(), ACCENT);

    // A disabled button keeps the colour it was given.
    b.setEnabled(false);
    b.set_background(MUTED);
    // Both events are sent, since an enter that recolours would give ACCENT2 and a leave that
    // recolours would give ACCENT. Either one would show as a change from MUTED.
    QApplication::sendEvent(&b, &enter);
    QApplication::sendEvent(&b, &leave);
    QCOMPARE(b.background(), MUTED);
}

void WidgetsTest::checkbox_label_does_not_toggle() {
    Checkbox box("Geolocation", true);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QCOMPARE(box.label()->text(), QString("Geolocation"));
    // The label is clicked once while the box is on and once while it is off, so a label that only
    // sets or only clears the value would be noticed as well.
    QTest::mouseClick(box.label(), Qt::LeftButton);
    QVERIFY(box.var());
    QTest::mouseClick(box.indicator(), Qt::LeftButton);
    QVERIFY(!box.var());
    QTest::mouseClick(box.label(), Qt::LeftButton);
    QVERIFY(!box.var());
    QTest::mouseClick(box.indicator(), Qt::LeftButton);
    QVERIFY(box.var());
}

// Generates main() with a QApplication, which widgets need. The moc file is included below it
// because a class with Q_OBJECT that lives in a .cpp has no header for moc to serve.
QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
