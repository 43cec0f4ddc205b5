/*
 * Builds the desktop window, checks its fields and makes one report at a time on a worker thread.
 * _run turns the fields into RunOptions and starts run_thread, which sends log lines, the list of
 * changes and the outcome back as queued calls on the GUI thread; _run_done is the last of these
 * and ends the run. A run is stopped by setting a shared flag, which _stop, closeEvent and the
 * destructor do before the worker is joined. Dialogs, the clock, the browser and the run itself
 * are reached through Seams, so a caller can replace them. Settings are loaded when the window is
 * made and saved when a run starts or the window closes, without the password field.
 */
#include "app/gui/dmarc_app.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QTextCharFormat>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>
#include <tuple>
#include <utility>

#include "app/gui/mark_images.h"
#include "app/platform.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/url_secrets.h"
#include "enrich/settings.h"
#include "store/store.h"

namespace vk::gui {

namespace fs = std::filesystem;

namespace {

// Passes the length along, so the view need not end in a zero byte.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

// A file name may hold control characters; they must not reach the log as cursor moves or fake lines.
QString safe(const QString& s) { return qs(console_safe(utf8(s))); }

// LogTag::none and values outside the enum end up with the plain text colour after the switch.
QColor tag_colour(LogTag tag) {
    switch (tag) {
        case LogTag::accent: return ACCENT;
        case LogTag::green: return GREEN;
        case LogTag::red: return RED;
        case LogTag::yellow: return YELLOW;
        case LogTag::dim: return SUBTEXT;
        case LogTag::none: break;
    }
    return TEXT;
}

// The parent owns the label, so callers may drop the pointer. The background is set along with the
// text colour because a label would otherwise take over whatever its parent's style sheet says.
QLabel* label(const QString& text, const FontSpec& font, QColor fg, QColor bg, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(make_font(font));
    l->setStyleSheet(QStringLiteral("color: %1; background-color: %2;").arg(hex(fg), hex(bg)));
    l->setContentsMargins(0, 0, 0, 0);
    return l;
}

// The rule has no selector, so it reaches child widgets too unless they set a background of their
// own. WA_StyledBackground makes Qt paint the background the style sheet asks for.
QWidget* filled(QColor bg, QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setAttribute(Qt::WA_StyledBackground, true);
    w->setStyleSheet(QStringLiteral("background-color: %1;").arg(hex(bg)));
    return w;
}

// The mark from its base64 PNG; a null pixmap when it cannot be made.
QPixmap mark(const char* base64) {
    // The result of loading is not checked, because a failure leaves the pixmap null. Both callers
    // test for that and show a character instead.
    QPixmap pm;
    pm.loadFromData(QByteArray::fromBase64(QByteArray(base64)), "PNG");
    return pm;
}

QString resource_folder() {
    const QString dir = QCoreApplication::applicationDirPath();
    // Inside a macOS bundle the executable sits in Contents/MacOS and its resources in Contents/Resources.
    if (IS_MAC && QFileInfo(dir + "/../Resources").isDir()) return QDir::cleanPath(dir + "/../Resources");
    return dir;
}

// The log view keeps its inner margins inside the scroll area, so the scroll bar runs along the box's edge.
class LogView : public QPlainTextEdit {
public:
    // setViewportMargins is protected in Qt's scroll area, which is why a subclass is needed to
    // call it.
    explicit LogView(QWidget* parent) : QPlainTextEdit(parent) { setViewportMargins(12, 10, 12, 10); }
};

HoverButton* secondary_button(const QString& text, QWidget* parent) {
    auto* b = new HoverButton(text, SURFACE2, DIM, parent);
    b->setFont(make_font(fonts().badge));
    return b;
}

// Hands each complete line the stages write to `sink`; several reading threads may write at once.
class LineRelay : public std::streambuf {
public:
    // The sink is called while the lock is held, which hands lines on in the order they were
    // completed. It must therefore not write to the same stream, as that would lock the mutex a
    // second time.
    explicit LineRelay(std::function<void(std::string)> sink) : _sink(std::move(sink)) {}
    /// Hands on a last line that lacks its line end.
    void flush_rest() {
        std::lock_guard lock(_mu);
        if (_line.empty()) return;
        // Moves the text out and leaves an empty line behind, so a second flush hands on nothing.
        _sink(std::exchange(_line, {}));
    }

protected:
    int_type overflow(int_type ch) override {
        // An end-of-file value carries no character; not_eof reports success without adding one.
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        // No put area is ever set, so characters written singly arrive here. Sending them through
        // xsputn leaves one place that locks and looks for line ends.
        xsputn(&c, 1);
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(_mu);
        // Text is gathered over several calls: "ab" followed by "c\nd" hands on "abc\n" and keeps
        // "d". The lock covers one call, so a writer that needs its line in one piece must write
        // it in one call.
        for (std::streamsize i = 0; i < n; ++i) {
            _line.push_back(s[i]);
            if (s[i] == '\n') _sink(std::exchange(_line, {}));
        }
        return n;
    }

private:
    std::mutex _mu;
    std::string _line;
    std::function<void(std::string)> _sink;
};

// Runs on the worker thread. It never touches the window: every effect is a queued call through `relay`,
// which the GUI thread runs in posting order, so the end of the run always follows its last line.
void run_thread(QPointer<DMARCApp> self, std::shared_ptr<QObject> relay, RunReportFn run, RunOptions opts) {
    // The closure given to post runs later on the GUI thread, possibly after run_thread has
    // returned, so it must own what it uses and not refer to locals here. self is tested at that
    // moment: once the window is gone the call does nothing.
    auto post = [&](std::function<void(DMARCApp&)> fn) {
        QMetaObject::invokeMethod(
            relay.get(), [self, fn = std::move(fn)] { if (self) fn(*self); }, Qt::QueuedConnection);
    };
    auto post_red = [&](const std::string& line) {
        post([text = qs(line)](DMARCApp& w) { w._log(text, LogTag::red); });
    };
    // A desktop user never sees standard output: the stages' own lines go to the log as they come.
    LineRelay console_buf([&](std::string line) {
        post([text = qs(line)](DMARCApp& w) { w._console_line(text); });
    });
    // The stream and its buffer are locals of this function, so the run must be done with
    // opts.console when it returns.
    std::ostream console(&console_buf);
    opts.console = &console;
    // Only a run with history on lists its changes; the texts come from outside and are made safe first.
    if (!opts.store.empty())
        opts.on_changes = [&](const std::vector<Change>& changes) {
            // The texts are copied into a list that the queued call owns, since the vector belongs
            // to the run and may be gone by the time the window shows them.
            QStringList texts;
            for (const Change& c : changes) texts << qs(console_safe(c.text));
            post([texts](DMARCApp& w) { w._show_changes(texts); });
        };
    bool success = false;
    try {
        // Called on this worker thread. The callback only queues each piece of text with its tag;
        // _run_line does the rest on the GUI thread.
        run(opts, [&](const std::string& text, LogTag tag) {
            post([text = qs(text), tag](DMARCApp& w) { w._run_line(text, tag); });
        });
        // Reached only when the run returned normally; each handler below leaves success false, so
        // _run_done reports a failure or a stop.
        success = true;
    } catch (const ReportError& e) {
        post_red("\n\u2717 " + console_safe(e.what()) + "\n");
    } catch (const NoReportFilesError& e) {
        post_red("\n\u2717 " + console_safe(e.what()) + "\n");
    } catch (const RunCancelled& e) {
        post_red("\n\u2717 " + std::string(e.what()) + "\n");
    } catch (const std::exception& e) {
        post_red("\n\u2717 Unexpected error: " + console_safe(e.what()) + "\n");
    } catch (...) {
        // The last handler takes whatever is left, because an exception that leaves a thread's
        // function ends the whole program.
        post_red("\n\u2717 Unexpected error: unknown failure\n");
    }
    // Must precede the closing call, so that a last line without a line end still reaches the log
    // before the run is declared over.
    console_buf.flush_rest();
    // The last call holds the relay, so its deletion is queued only after the call has run: a flush of deferred
    // deletes alone (as QTest::qWait does) could otherwise drop the end of the run.
    post([success, output = opts.output, keep = relay](DMARCApp& w) { w._run_done(success, output); });
}

}  // namespace

// Supplies the real dialogs, clock, browser and pipeline. The window goes through these members
// instead of calling Qt or the pipeline directly.
Seams default_seams() {
    Seams s;
    s.warning = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    s.error = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::critical(parent, title, text);
    };
    s.confirm = [](QWidget* parent, const QString& title, const QString& text) {
        // No is the default button, so pressing Enter neither replaces a file nor stops a run.
        // Closing the box counts as No too, since only Yes gives true.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    s.pick_folder = [](QWidget* parent, const QString& title) {
        return QFileDialog::getExistingDirectory(parent, title);
    };
    s.pick_save = [](QWidget* parent, const QString& title) {
        // A dialog object is used because the default suffix has to be set on one: typing "report"
        // then gives "report.html".
        QFileDialog dlg(parent, title);
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        dlg.setDefaultSuffix("html");
        dlg.setNameFilters({"HTML files (*.html)", "All files (*.*)"});
        // Cancelling gives an empty string, which _pick_output takes as no choice.
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
        return dlg.selectedFiles().first();
    };
    s.pick_geo_db = [](QWidget* parent, const QString& title) {
        return QFileDialog::getOpenFileNames(parent, title, QString(), "MaxMind DB files (*.mmdb);;All files (*)");
    };
    s.open_file = [](const std::string& path) { open_in_browser(path); };
    s.open_url = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    s.now = [] { return QDateTime::currentDateTime(); };
    // The returned outcome is dropped. The window learns of changes through opts.on_changes and of
    // failures through exceptions.
    s.run = [](const RunOptions& opts, const LogCallback& cb) { run_report(opts, cb); };
    return s;
}

// Uses the Desktop when there is such a folder and the home folder otherwise. The name has no time
// stamp; _load_settings replaces it with a stamped one when a reports folder was saved.
QString default_output_path() {
    const QString home = QDir::homePath();
    const QString desktop = home + QDir::separator() + "Desktop";
    const QString folder = QFileInfo(desktop).isDir() ? desktop : home;
    return QDir::toNativeSeparators(folder + QDir::separator() + "dmarc_report.html");
}

QPoint centred_on(int px, int py, int pw, int ph, int w, int h) {
    // Floor division, as negative differences (a parent smaller than the child) must round down too.
    auto floor_half = [](int d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); };
    // For a parent at 100 that is 200 wide and a child of 340, the difference is -140, its half
    // -70 and the result 30. With -3, plain division would give -1, while floor_half gives -2.
    return {px + floor_half(pw - w), py + floor_half(ph - h)};
}

// The order counts: _build_ui creates the fields that the settings, the default output and the
// welcome text are written to, so it must run before them.
DMARCApp::DMARCApp(Seams seams, QWidget* parent) : QMainWindow(parent), _seams(std::move(seams)) {
    setWindowTitle(QStringLiteral("%1 Report Parser").arg(APP_NAME));
    setStyleSheet(QStringLiteral("QMainWindow { background-color: %1; }").arg(hex(BG)));
    setMinimumSize(720, 600);
    _set_icon();
    _build_menu();
    _build_ui();
    _output->setText(default_output_path());
    // _auto_output remembers the name the window chose itself. While the output field still equals
    // it, the window may replace it with a fresh one; as soon as the two differ, the name is the
    // user's and is not changed by typing a folder.
    _auto_output = _output->text();
    _load_settings();
    _centre(780, 660);
    _log_welcome();
}

DMARCApp::~DMARCApp() {
    // A std::thread that is still joinable when destroyed ends the program, so the worker has to
    // be joined. The flag is set first, as the join would otherwise wait for the whole report.
    // Calls still queued afterwards find the window gone and do nothing.
    if (!_worker.joinable()) return;
    if (_cancel) _cancel->store(true);
    _worker.join();
}

namespace {

// One ini file in the user's configuration folder on every system, so tests can point it elsewhere.
std::unique_ptr<QSettings> window_settings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, APP_NAME, "window");
}

// Whether a file is already where the pipeline would write `output`.
bool output_taken(const QString& output) {
    try {
        std::error_code ec;
        // With an error code instead of an exception, a path that cannot be examined counts as
        // free.
        return fs::exists(resolve_user_path(utf8(output)), ec);
    } catch (const ReportError&) {
        return false;  // the working folder went away; the run will say so
    }
}

}  // namespace

void DMARCApp::_load_settings() {
    // Each value is read with a fallback, so a first start without a settings file gives the
    // defaults.
    const auto s = window_settings();
    const QString folder = s->value("folder").toString();
    if (!folder.trimmed().isEmpty()) {
        // setText does not emit textEdited, so the handler that renames the output does not run
        // here; the output is set by hand below. The field gets the text as saved, while the path
        // is built from the trimmed one.
        _folder->setText(folder);
        // A fresh name, so the next run cannot replace the last one's report.
        _output->setText(_stamped_output(folder.trimmed()));
        _auto_output = _output->text();
    }
    _domain->setText(s->value("domain").toString());
    _geo->set_var(s->value("geolocation", true).toBool());
    _rdns->set_var(s->value("reverse_dns", true).toBool());
    _dns->set_var(s->value("dns_records", true).toBool());
    _self_contained->set_var(s->value("offline_page", false).toBool());
    _geo_db->setText(s->value("geo_db").toString());
    _imap_url->setText(s->value("imap_url").toString());
    _imap_since->setText(s->value("imap_since").toString());
    // Anything but "imap", a missing entry included, selects the folder.
    _set_source(s->value("source").toString() == "imap");
    _keep_history->set_var(s->value("keep_history", false).toBool());
    // An empty entry is skipped, so it does not wipe out the default path that _build_ui has put
    // in the field.
    if (const QString path = s->value("history_path").toString(); !path.trimmed().isEmpty()) _history_path->setText(path);
    // findData gives -1 for a number that is not in the list, such as 60; the first entry, All, is
    // chosen then.
    const int period = _history_period->findData(s->value("history_days", 0).toInt());
    _history_period->setCurrentIndex(period < 0 ? 0 : period);
}

void DMARCApp::_save_settings() const {
    const auto s = window_settings();
    // Texts are saved as typed, spaces included. The output path is not saved, because the next
    // start makes a fresh name from the folder.
    s->setValue("folder", _folder->text());
    s->setValue("domain", _domain->text());
    s->setValue("geolocation", _geo->var());
    s->setValue("reverse_dns", _rdns->var());
    s->setValue("dns_records", _dns->var());
    s->setValue("offline_page", _self_contained->var());
    s->setValue("geo_db", _geo_db->text());
    // The password stays in its field only: settings files are plain text.
    s->setValue("imap_url", _imap_url->text());
    s->setValue("imap_since", _imap_since->text());
    s->setValue("source", _imap_source ? "imap" : "folder");
    s->setValue("keep_history", _keep_history->var());
    s->setValue("history_path", _history_path->text());
    // The number of days is stored and not the entry's position, so reordering the list does not
    // change what a saved setting means.
    s->setValue("history_days", _history_period->currentData().toInt());
    s->sync();
}

QString DMARCApp::_stamped_output(const QString& folder) const {
    const QString stamp = _seams.now().toString("yyyyMMdd_HHmm");
    // Both separators are tested because Windows accepts "/" as well as its own backslash. "/r"
    // and "/r/" give the same file name.
    const bool has_sep = folder.endsWith('/') || folder.endsWith(QDir::separator());
    const QString base = has_sep ? folder : folder + QDir::separator();
    // Two runs in one minute would share the stamp: the second gets a counter rather than the first's file.
    QString name = base + QStringLiteral("dmarc_report_%1.html").arg(stamp);
    // The first report of a minute gets the plain name, the next one "_2", then "_3". The limit
    // keeps the search from going on without end.
    for (int n = 2; n < 1000; ++n) {
        if (!output_taken(name)) break;
        name = base + QStringLiteral("dmarc_report_%1_%2.html").arg(stamp).arg(n);
    }
    return name;
}

// Only asks the run to end: the worker goes on until it notices the flag, and _run_done then
// restores the window. _stopping makes a second click harmless and later tells _run_done that the
// missing page was intended.
void DMARCApp::_stop() {
    if (!_running || _stopping) return;
    _stopping = true;
    if (_cancel) _cancel->store(true);
    _stop_btn->setEnabled(false);
    _set_status(QStringLiteral("Stopping\u2026"), YELLOW, YELLOW);
    _log(QStringLiteral("\n\u25A0  Stopping\u2026\n"), LogTag::yellow);
}

// Without a run the window closes at once. During one, the close is refused, the user is asked,
// and _run_done closes the window after the worker has ended.
void DMARCApp::closeEvent(QCloseEvent* event) {
    if (!_running) {
        _save_settings();
        QMainWindow::closeEvent(event);
        return;
    }
    // Refused before the question is asked, so the window stays open on each path that does not
    // accept the event again.
    event->ignore();
    // The user has agreed already and the worker is winding down; a further attempt to close must
    // not ask again.
    if (_close_after_run) return;
    if (!_seams.confirm(this, "Report still running", "A report is still being made. Stop it and close the window?"))
        return;
    // The run may have ended while the question was open.
    if (!_running) {
        event->accept();
        return;
    }
    // _run_done reads this and calls close(), which comes back here with _running false and takes
    // the first branch.
    _close_after_run = true;
    _stopping = true;
    _save_settings();
    // Not null here: _running is set and the flag created within the same call of _run, with no
    // event handled in between.
    _cancel->store(true);
    _set_status(QStringLiteral("Stopping\u2026"), YELLOW, YELLOW);
}

void DMARCApp::_set_icon() {
    const QString dir = resource_folder();
    // A missing icon file is passed over quietly and leaves the default icon. On Linux nothing is
    // set.
    if (IS_WINDOWS) {
        const QString ico = dir + "/velmorakist.ico";
        if (QFileInfo(ico).isFile()) setWindowIcon(QIcon(ico));
    } else if (IS_MAC) {
        const QString png = dir + "/velmorakist-512.png";
        // On macOS the icon belongs to the application, so later windows get it too.
        if (QFileInfo(png).isFile()) QApplication::setWindowIcon(QIcon(png));
    }
}

void DMARCApp::_centre(int w, int h) {
    // Styles and layout are settled before the resize, so the size is applied to a window whose
    // minimum is already known.
    ensurePolished();
    if (layout()) layout()->activate();
    resize(w, h);
    const QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
    // Without a screen the size still applies and only the move is left out.
    if (!scr) return;
    const QRect g = scr->geometry();
    // The screen's own origin is added because a second screen does not start at 0,0. On one that
    // begins at x 1920 and is 1920 wide, a window of 780 goes to 1920 + 570 = 2490.
    move(g.x() + (g.width() - w) / 2, g.y() + (g.height() - h) / 2);
}

void DMARCApp::_build_menu() {
    menuBar()->setStyleSheet(QStringLiteral("QMenuBar { background-color: %1; color: %2; }"
                                            "QMenuBar::item:selected { background-color: %3; color: %2; }"
                                            "QMenu { background-color: %1; color: %2; }"
                                            "QMenu::item:selected { background-color: %3; color: %2; }"
                                            "QMenu::separator { height: 1px; background: %4; margin: 4px 6px; }")
                                 .arg(hex(SURFACE), hex(TEXT), hex(ACCENT2), hex(BORDER)));
    const QString cmd = IS_MAC ? "Cmd" : "Ctrl";
    // The text after the tab is the accelerator label only; the keys are bound below.
    QMenu* file = menuBar()->addMenu("File");
    file->setTearOffEnabled(false);
    file->addAction(QStringLiteral("Select Reports Folder\u2026\t%1+O").arg(cmd), this, &DMARCApp::_pick_folder);
    file->addAction(QStringLiteral("Set Output File\u2026"), this, &DMARCApp::_pick_output);
    file->addSeparator();
    file->addAction("Open Last Report", this, &DMARCApp::_open_report);
    file->addSeparator();
    // Quitting closes the window, so a run under way is stopped the same way.
    file->addAction(IS_MAC ? "Quit\tCmd+Q" : "Quit\tAlt+F4", this, &QWidget::close);

    QMenu* help = menuBar()->addMenu("Help");
    help->setTearOffEnabled(false);
    help->addAction("About", this, [this] { _show_about(); });
    help->addAction("Contact Support", this,
                    [this] { _seams.open_url(QStringLiteral("mailto:") + QString::fromUtf8(support_address)); });

    // Qt maps Ctrl to Command on macOS, so one binding serves both.
    auto* pick = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
    connect(pick, &QShortcut::activated, this, &DMARCApp::_pick_folder);
    // The shortcut is not tied to the button, so it still fires while the button is disabled; _run
    // returns at once when a run is under way.
    auto* run = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
    connect(run, &QShortcut::activated, this, &DMARCApp::_run);
}

QLabel* DMARCApp::_sec(QWidget* parent, const QString& text) {
    auto* l = label(text, fonts().badge, SUBTEXT, BG, parent);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

// Builds the window from top to bottom. The widgets have parents, so Qt deletes them with the
// window and the members are plain pointers that own nothing. The fields do not exist before this
// has run.
void DMARCApp::_build_ui() {
    const FontSet& f = fonts();
    auto* root = filled(BG, this);
    auto* stack = new QVBoxLayout(root);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    setCentralWidget(root);

    // Header bar.
    auto* header = filled(SURFACE, root);
    header->setFixedHeight(70);
    auto* hrow = new QHBoxLayout(header);
    hrow->setContentsMargins(0, 0, 0, 0);
    hrow->setSpacing(0);
    // The picture is compiled in, so no file is needed. If it cannot be decoded, a character in
    // the accent colour takes its place.
    const QPixmap logo = mark(MARK_48_PNG);
    if (!logo.isNull()) {
        _logo = new QLabel(header);
        _logo->setPixmap(logo);
        _logo->setStyleSheet(QStringLiteral("background-color: %1;").arg(hex(SURFACE)));
        hrow->addSpacing(16);
        hrow->addWidget(_logo);
        hrow->addSpacing(8);
    } else {
        _logo = label(QStringLiteral("\u25C8"), {IS_MAC ? "Menlo" : "Consolas", IS_MAC ? 22 : 20, false}, ACCENT,
                      SURFACE, header);
        hrow->addSpacing(16);
        hrow->addWidget(_logo);
        hrow->addSpacing(4);
    }
    hrow->addWidget(label("Velmora", f.title, TEXT, SURFACE, header));
    hrow->addWidget(label("KIST", f.title, ACCENT, SURFACE, header));
    hrow->addWidget(label("  DMARC Report Parser", f.title, SUBTEXT, SURFACE, header));
    hrow->addSpacing(6);
    hrow->addWidget(label(QStringLiteral("v%1").arg(APP_VERSION), f.small, SUBTEXT, SURFACE, header));
    hrow->addStretch(1);
    hrow->addSpacing(20);
    hrow->addWidget(label(IS_MAC ? "macOS" : IS_WINDOWS ? "Windows" : "Linux", f.small, SUBTEXT, SURFACE, header));
    hrow->addSpacing(20);
    stack->addWidget(header);

    auto* rule = filled(ACCENT, root);
    rule->setFixedHeight(2);
    stack->addWidget(rule);

    // Main area.
    auto* main = filled(BG, root);
    auto* col = new QVBoxLayout(main);
    col->setContentsMargins(24, 20, 24, 20);
    col->setSpacing(0);
    stack->addWidget(main, 1);

    // browse_row captures this pointer by reference and adds its row to whatever layout it points
    // to at the time of the call: first the folder box's, later the main column again.
    QVBoxLayout* into = col;
    // Takes the member pointer by reference so that it can fill in _folder or _output. The widgets
    // start as children of main, but adding the row to a box's layout moves them into that box, so
    // hiding the box hides them too.
    auto browse_row = [&](FlatEntry*& entry, void (DMARCApp::*action)()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        entry = new FlatEntry(main);
        entry->setFont(make_font(f.mono_s));
        entry->set_inner_space(7);
        row->addWidget(entry, 1);
        row->addSpacing(8);
        auto* b = secondary_button(QStringLiteral("Browse\u2026"), main);
        b->set_extra_style(QStringLiteral("color: %1; border: 1px solid %2; padding: 6px 10px;").arg(hex(ACCENT), hex(BORDER)),
                           hex(TEXT));
        connect(b, &QPushButton::clicked, this, action);
        row->addWidget(b);
        into->addSpacing(4);
        into->addLayout(row);
        into->addSpacing(14);
    };

    // The source: a folder of saved reports, or a mailbox read over IMAP.
    auto* srcrow = new QHBoxLayout;
    srcrow->setSpacing(0);
    srcrow->addWidget(_sec(main, "SOURCE"));
    srcrow->addSpacing(12);
    // The tuples hold the addresses of the member pointers, since the buttons are only made in the
    // loop.
    for (auto [btn, text, imap] : {std::tuple{&_src_folder, "Folder", false}, {&_src_imap, "Mailbox (IMAP)", true}}) {
        *btn = secondary_button(text, main);
        // imap is copied into the handler, because the loop's variable is gone when the button is
        // clicked.
        connect(*btn, &QPushButton::clicked, this, [this, imap = imap] { _set_source(imap); });
        srcrow->addWidget(*btn);
        srcrow->addSpacing(6);
    }
    srcrow->addStretch(1);
    col->addLayout(srcrow);
    col->addSpacing(10);

    _folder_box = new QWidget(main);
    into = new QVBoxLayout(_folder_box);
    into->setContentsMargins(0, 0, 0, 0);
    into->setSpacing(0);
    into->addWidget(_sec(_folder_box, "REPORTS FOLDER"));
    browse_row(_folder, &DMARCApp::_pick_folder);
    col->addWidget(_folder_box);

    // Both source boxes exist all the time and _set_source merely shows one of them, so switching
    // back and forth keeps what was typed in either.
    _imap_box = new QWidget(main);
    auto* imap_col = new QVBoxLayout(_imap_box);
    imap_col->setContentsMargins(0, 0, 0, 0);
    imap_col->setSpacing(4);
    imap_col->addWidget(_sec(_imap_box, "MAILBOX (IMAP)"));
    auto* imap_row = new QHBoxLayout;
    imap_row->setSpacing(0);
    _imap_url = new FlatEntry(_imap_box);
    _imap_url->setFont(make_font(f.mono_s));
    _imap_url->set_inner_space(7);
    _imap_url->setPlaceholderText("imaps://user@imap.example.com/INBOX");
    imap_row->addWidget(_imap_url, 3);
    imap_row->addSpacing(12);
    imap_row->addWidget(label("Password", f.small, SUBTEXT, BG, _imap_box));
    imap_row->addSpacing(6);
    // Masked, and kept only in this field: nothing writes it anywhere.
    _imap_password = new FlatEntry(_imap_box);
    _imap_password->setFont(make_font(f.mono_s));
    _imap_password->set_inner_space(7);
    _imap_password->setEchoMode(QLineEdit::Password);
    imap_row->addWidget(_imap_password, 1);
    imap_row->addSpacing(12);
    imap_row->addWidget(label("Since", f.small, SUBTEXT, BG, _imap_box));
    imap_row->addSpacing(6);
    _imap_since = new FlatEntry(_imap_box);
    _imap_since->setFont(make_font(f.mono_s));
    _imap_since->set_inner_space(7);
    _imap_since->setPlaceholderText("YYYY-MM-DD");
    _imap_since->setToolTip(QStringLiteral("Only mail of this day or later; empty for the whole mailbox"));
    // Room for the ten characters of a date and one to spare, plus 16 pixels for the margins: with
    // digits 8 pixels wide that makes 104.
    _imap_since->setFixedWidth(QFontMetrics(_imap_since->font()).horizontalAdvance(QLatin1Char('0')) * 11 + 16);
    imap_row->addWidget(_imap_since);
    imap_col->addLayout(imap_row);
    imap_col->addSpacing(14);
    col->addWidget(_imap_box);
    into = col;

    col->addWidget(_sec(main, "OUTPUT REPORT"));
    browse_row(_output, &DMARCApp::_pick_output);

    col->addWidget(_sec(main, "OPTIONS"));
    auto* opts = new QHBoxLayout;
    opts->setSpacing(0);
    opts->addWidget(label("Domain filter", f.small, SUBTEXT, BG, main));
    opts->addSpacing(6);
    _domain = new FlatEntry(main);
    _domain->setFont(make_font(f.mono_s));
    _domain->set_inner_space(5);
    // 24 characters of the entry's own font, plus the ring and the text margins.
    _domain->setFixedWidth(QFontMetrics(_domain->font()).horizontalAdvance(QLatin1Char('0')) * 24 + 12);
    opts->addWidget(_domain);
    opts->addSpacing(20);
    _geo = new Checkbox("Geolocation", true, main);
    _rdns = new Checkbox("Reverse DNS", true, main);
    _dns = new Checkbox("DNS records", true, main);
    opts->addWidget(_geo);
    opts->addSpacing(14);
    opts->addWidget(_rdns);
    opts->addSpacing(14);
    opts->addWidget(_dns);
    opts->addSpacing(14);
    // Off by default: the page then loads Chart.js from the CDN, as it always has.
    _self_contained = new Checkbox("Offline page", false, main);
    _self_contained->setToolTip(QStringLiteral("Embed Chart.js so the page needs no network"));
    opts->addWidget(_self_contained);
    opts->addStretch(1);
    col->addSpacing(4);
    col->addLayout(opts);
    col->addSpacing(10);

    // Local geolocation databases: several files are kept in one field, as PATH keeps folders.
    auto* dbrow = new QHBoxLayout;
    dbrow->setSpacing(0);
    dbrow->addWidget(label("Geo database (.mmdb, optional)", f.small, SUBTEXT, BG, main));
    dbrow->addSpacing(6);
    _geo_db = new FlatEntry(main);
    _geo_db->setFont(make_font(f.mono_s));
    _geo_db->set_inner_space(5);
    // The separator is ";" on Windows and ":" elsewhere. _pick_geo_db joins with the same
    // character and _run splits at it, so the three must agree.
    _geo_db->setToolTip(QStringLiteral("Files are separated by \"%1\"").arg(QDir::listSeparator()));
    dbrow->addWidget(_geo_db, 1);
    dbrow->addSpacing(8);
    auto* db_browse = secondary_button(QStringLiteral("Browse\u2026"), main);
    db_browse->set_extra_style(QStringLiteral("color: %1; border: 1px solid %2; padding: 2px 10px;").arg(hex(ACCENT), hex(BORDER)),
                               hex(TEXT));
    connect(db_browse, &QPushButton::clicked, this, &DMARCApp::_pick_geo_db);
    dbrow->addWidget(db_browse);
    col->addLayout(dbrow);
    col->addSpacing(10);

    // The history store: every report kept once, later runs add only what is new, the page covers a period.
    auto* hrow2 = new QHBoxLayout;
    hrow2->setSpacing(0);
    _keep_history = new Checkbox("Keep history", false, main);
    _keep_history->setToolTip(QStringLiteral("Keep every report in a store file; the page is built from it"));
    hrow2->addWidget(_keep_history);
    hrow2->addSpacing(10);
    _history_path = new FlatEntry(main);
    _history_path->setFont(make_font(f.mono_s));
    _history_path->set_inner_space(5);
    // Filled in beforehand, so switching the history on needs no typing; a saved path replaces it
    // in _load_settings.
    _history_path->setText(qs(default_store_path().string()));
    hrow2->addWidget(_history_path, 1);
    hrow2->addSpacing(12);
    hrow2->addWidget(label("Period", f.small, SUBTEXT, BG, main));
    hrow2->addSpacing(6);
    _history_period = new QComboBox(main);
    _history_period->setFont(make_font(f.small));
    // Each entry carries its number of days as data, and 0 stands for no limit. Saving, loading
    // and _run all use that number, so the visible text can change freely.
    _history_period->addItem(QStringLiteral("All"), 0);
    for (int days : {30, 90, 365}) _history_period->addItem(QStringLiteral("Last %1 days").arg(days), days);
    _history_period->setStyleSheet(QStringLiteral("QComboBox { background-color: %1; color: %2; border: 1px solid %3; "
                                                  "padding: 2px 8px; }")
                                       .arg(hex(SURFACE), hex(TEXT), hex(BORDER)));
    hrow2->addWidget(_history_period);
    col->addLayout(hrow2);
    col->addSpacing(16);

    _run_btn = new HoverButton(QStringLiteral("\u25B6   Generate Report"), ACCENT, ACCENT2, main);
    _run_btn->setFont(make_font(f.head));
    _run_btn->set_extra_style(QStringLiteral("color: %1; padding: 10px 0px;").arg(hex(BG)));
    connect(_run_btn, &QPushButton::clicked, this, &DMARCApp::_run);
    auto* runrow = new QHBoxLayout;
    runrow->setSpacing(0);
    runrow->addWidget(_run_btn, 1);
    _stop_btn = new HoverButton(QStringLiteral("\u25A0  Stop"), SURFACE2, DIM, main);
    _stop_btn->setFont(make_font(f.head));
    _stop_btn->set_extra_style(QStringLiteral("color: %1; border: 1px solid %2; padding: 10px 18px;").arg(hex(RED), hex(BORDER)));
    connect(_stop_btn, &QPushButton::clicked, this, &DMARCApp::_stop);
    runrow->addSpacing(8);
    runrow->addWidget(_stop_btn);
    // Shown by _run and hidden again by _run_done, so it appears only while there is something to
    // stop.
    _stop_btn->hide();
    col->addLayout(runrow);
    col->addSpacing(16);

    _progress = new ProgressBar(main);
    col->addWidget(_progress);
    col->addSpacing(8);

    // What changed since last time: shown after a run with history on, above the log.
    _changes_title = _sec(main, "CHANGES");
    col->addWidget(_changes_title);
    _changes_view = new QListWidget(main);
    _changes_view->setFont(make_font(f.mono_s));
    _changes_view->setWordWrap(true);
    _changes_view->setMaximumHeight(120);
    _changes_view->setStyleSheet(QStringLiteral("QListWidget { background-color: %1; color: %2; border: 1px solid %3; }")
                                     .arg(hex(SURFACE), hex(YELLOW), hex(BORDER)));
    col->addWidget(_changes_view);
    _changes_title->hide();
    _changes_view->hide();
    col->addWidget(_sec(main, "LOG"));
    col->addSpacing(4);
    auto* box = new QFrame(main);
    // The name lets the border rule below match this frame alone. The log view inside is a QFrame
    // as well and would get a border of its own from a rule for the bare class.
    box->setObjectName("logbox");
    box->setStyleSheet(QStringLiteral("QFrame#logbox { background-color: %1; border: 1px solid %2; }")
                           .arg(hex(SURFACE), hex(BORDER)));
    auto* boxrow = new QHBoxLayout(box);
    boxrow->setContentsMargins(1, 1, 1, 1);
    boxrow->setSpacing(0);
    _log_view = new LogView(box);
    _log_view->setReadOnly(true);
    _log_view->setFrameShape(QFrame::NoFrame);
    _log_view->setFont(make_font(f.mono_s));
    _log_view->setWordWrapMode(QTextOption::WordWrap);
    _log_view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _log_view->viewport()->setCursor(Qt::ArrowCursor);
    // LogView's viewport margins supply the inner space already; the document's own margin would
    // add to it.
    _log_view->document()->setDocumentMargin(0);
    _log_view->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; border: 0px; }"
                       "QScrollBar:vertical { background: %1; width: 10px; margin: 0px; border: 0px; }"
                       "QScrollBar::handle:vertical { background: %1; border: 1px solid %3; min-height: 20px; }"
                       "QScrollBar::handle:vertical:hover { background: %4; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: %1; }")
            .arg(hex(SURFACE), hex(TEXT), hex(BORDER), hex(MUTED)));
    // Kept visible so that the width of the text does not change, and long lines do not wrap anew,
    // once the log outgrows the view.
    _log_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    boxrow->addWidget(_log_view);
    col->addWidget(box, 1);

    // Status bar.
    auto* status = filled(SURFACE2, root);
    status->setFixedHeight(30);
    auto* srow = new QHBoxLayout(status);
    srow->setContentsMargins(0, 0, 0, 0);
    srow->setSpacing(0);
    srow->addSpacing(12);
    _status_dot = label(QStringLiteral("\u25CF"), f.small, MUTED, SURFACE2, status);
    srow->addWidget(_status_dot);
    srow->addSpacing(4);
    _status_lbl = label("Ready", f.small, SUBTEXT, SURFACE2, status);
    srow->addWidget(_status_lbl);
    srow->addStretch(1);
    srow->addSpacing(12);
    _open_btn = secondary_button(QStringLiteral("Open Report  \u2197"), status);
    _open_btn->set_extra_style(QStringLiteral("color: %1; padding: 2px 8px;").arg(hex(ACCENT)));
    connect(_open_btn, &QPushButton::clicked, this, &DMARCApp::_open_report);
    srow->addWidget(_open_btn);
    srow->addSpacing(12);
    _open_btn->hide();
    stack->addWidget(status);
    _set_status("Ready");
    // Shows one box, hides the other and styles the switch, so it has to wait until both boxes and
    // both buttons exist.
    _set_source(false);

    // A folder typed by hand gets a fresh output name in it, as a picked one does, unless the user chose the name.
    connect(_folder, &QLineEdit::textEdited, this, [this](const QString& text) {
        // Runs at each keystroke. An output that differs from _auto_output is the user's own and
        // is left alone; clearing the folder keeps the last name, as there is no folder to build
        // one from.
        if (_output->text() != _auto_output || text.trimmed().isEmpty()) return;
        _output->setText(_stamped_output(text.trimmed()));
        _auto_output = _output->text();
    });
}

void DMARCApp::_set_source(bool imap) {
    // The member is what _run and _save_settings read. Whether a box is visible could not serve
    // instead, since widgets count as invisible until the window itself is shown.
    _imap_source = imap;
    _folder_box->setVisible(!imap);
    _imap_box->setVisible(imap);
    // The chosen side of the switch looks pressed.
    for (auto [btn, on] : {std::pair{_src_folder, !imap}, {_src_imap, imap}})
        btn->set_extra_style(QStringLiteral("color: %1; border: 1px solid %2; padding: 4px 10px;")
                                 .arg(hex(on ? TEXT : SUBTEXT), hex(on ? ACCENT : BORDER)));
}

void DMARCApp::_set_status(const QString& text, QColor color, QColor dot) {
    _status_lbl->setText(text);
    _status_colour = color;
    _dot_colour = dot;
    // The whole style sheet is replaced, so the background has to be repeated along with the new
    // colour.
    _status_lbl->setStyleSheet(QStringLiteral("color: %1; background-color: %2;").arg(hex(color), hex(SURFACE2)));
    _status_dot->setStyleSheet(QStringLiteral("color: %1; background-color: %2;").arg(hex(dot), hex(SURFACE2)));
}

// Adds no line end of its own: callers bring theirs, which lets a line be written in several
// pieces with different tags.
void DMARCApp::_log(const QString& text, LogTag tag) {
    QTextCharFormat fmt;
    fmt.setForeground(tag_colour(tag));
    // A separate cursor on the document is used, so a selection the user has made in the log is
    // kept and new text still goes to the end.
    QTextCursor cur(_log_view->document());
    cur.movePosition(QTextCursor::End);
    cur.insertText(text, fmt);
    // Follows the newest text with each addition, even if the user has scrolled up meanwhile.
    _log_view->verticalScrollBar()->setValue(_log_view->verticalScrollBar()->maximum());
}

void DMARCApp::_run_line(const QString& text, LogTag tag) {
    // The run's end says why senders went unnamed; the status line keeps it in view.
    static const QString mark = QStringLiteral("Senders not identified: ");
    if (const auto at = text.indexOf(mark); at >= 0)
        _unidentified = text.mid(at + mark.size()).section(QChar(0x2014), 0, 0).trimmed();
    _log(text, tag);
}

void DMARCApp::_console_line(const QString& text) {
    // The stages mark failures with "✗" and warnings with "⚠"; a file that could not be read has its line indented.
    LogTag tag = LogTag::none;
    // Tested before the warning sign, so a line that holds both is red and is not counted as a
    // duplicate.
    if (text.contains(QChar(0x2717))) {
        tag = LogTag::red;
        // Only the form with exactly four spaces before the mark is counted; other failures turn
        // red without adding to the number. The counts rest on the wording of the stages' lines,
        // so a change there has to be made here too. They need no lock, as this runs on the GUI
        // thread.
        if (text.startsWith(QStringLiteral("    \u2717 "))) ++_unreadable;
    } else if (text.contains(QChar(0x26A0))) {
        tag = LogTag::yellow;
        if (text.contains(QStringLiteral("\u26A0  duplicate of "))) ++_duplicates;
    }
    _log(text, tag);
}

void DMARCApp::_log_clear() { _log_view->clear(); }

void DMARCApp::_log_welcome() {
    const QString bar = QString(42, QChar(0x2550));
    _log(QStringLiteral("\u2554") + bar + QStringLiteral("\u2557\n"), LogTag::dim);
    _log(QStringLiteral("\u2551   VelmoraKIST  \u00B7  DMARC Report Parser   \u2551\n"), LogTag::accent);
    _log(QStringLiteral("\u255A") + bar + QStringLiteral("\u255D\n"), LogTag::dim);
    _log("\nHow to use:\n", LogTag::dim);
    _log("  1.  Select your DMARC reports folder\n");
    _log("  2.  Adjust options if needed\n");
    _log("  3.  Click Generate Report\n");
    _log("  4.  Report opens automatically in your browser\n\n");
    _log(QStringLiteral("Accepts .zip  .gz  .xml, and mail: .eml  .mbox  Maildir \u2014 subfolders scanned "
                        "automatically.\n"),
         LogTag::dim);
}

// Unlike typing a folder, picking one renames the output even when the user had chosen a name.
// Cancelling the dialog changes nothing.
void DMARCApp::_pick_folder() {
    const QString d = _seams.pick_folder(this, "Select DMARC reports folder");
    if (d.isEmpty()) return;
    _folder->setText(d);
    _output->setText(_stamped_output(d));
    _auto_output = _output->text();
    _log(QStringLiteral("Folder set: %1\n").arg(safe(d)), LogTag::accent);
}

void DMARCApp::_pick_output() {
    const QString f = _seams.pick_save(this, "Save report as");
    if (f.isEmpty()) return;
    // _auto_output is left as it was, so the chosen name normally differs from it and later typing
    // in the folder field does not overwrite it.
    _output->setText(f);
    // The save dialog has asked already when the file exists.
    _confirmed_output = f;
}

// The picked files replace the field's content and are not added to it; several can be picked at
// once.
void DMARCApp::_pick_geo_db() {
    const QStringList files = _seams.pick_geo_db(this, "Select geolocation database(s)");
    if (!files.isEmpty()) _geo_db->setText(files.join(QDir::listSeparator()));
}

// Used by the menu, the button and _run_done. The page may have been moved or deleted since it was
// written, so it is looked for again; if it is gone, nothing happens.
void DMARCApp::_open_report() {
    if (!_last_output) return;
    std::error_code ec;
    if (!fs::is_regular_file(*_last_output, ec)) return;
    _seams.open_file(*_last_output);
}

// Checks the fields one after another, each failure with its own message and a return, and changes
// the window only after the last check has passed. Only then does it build the remaining options
// and start the worker.
void DMARCApp::_run() {
    if (_running) return;
    const QString folder = _folder->text().trimmed();
    const QString output = _output->text().trimmed();
    RunOptions opts;
    const QString since = _imap_since->text().trimmed();
    if (_imap_source) {
        // The mailbox's fields are the only settings filled in before validate is called, so its
        // problems can concern nothing else. The rest of opts is set just before the worker
        // starts.
        opts.imap_url = utf8(_imap_url->text().trimmed());
        if (!since.isEmpty()) opts.imap_since = utf8(since);
    }
    // The window's own settings are checked as the command line's are; a password in the URL is the window's to keep.
    using Kind = OptionProblem::Kind;
    // The result is used twice: for the URL right below, and for the day after the output path has
    // been checked.
    const std::vector<OptionProblem> problems = validate(opts);
    if (_imap_source) {
        const QString url = _imap_url->text().trimmed();
        if (url.isEmpty()) {
            _seams.warning(this, "No mailbox", "Please enter the mailbox URL (imaps://USER@HOST/MAILBOX).");
            return;
        }
        if (const OptionProblem* p = first_problem(problems, {Kind::imap_url})) {
            // A URL holding a password is not repeated on the screen.
            const QString shown = url_password(utf8(url)) ? QString() : safe(url) + QStringLiteral(":\n");
            _seams.error(this, "Not a mailbox URL", shown + qs(p->why));
            return;
        }
        if (_imap_password->text().isEmpty()) {
            _seams.warning(this, "No password", "Please enter the mailbox password.");
            return;
        }
        // Not trimmed, unlike the other fields, because a space may belong to the password.
        opts.imap_password = utf8(_imap_password->text());
    } else if (folder.isEmpty() && !_keep_history->var()) {
        _seams.warning(this, "No folder selected", "Please select a reports folder first.");
        return;
    }
    // With a history and no folder, the page comes from the history alone.
    const bool from_history_alone = !_imap_source && folder.isEmpty();
    const QString history = _history_path->text().trimmed();
    // Looked at only when the history is on, so an empty path does no harm while the box is
    // unticked.
    if (_keep_history->var() && history.isEmpty()) {
        _seams.warning(this, "No history file", "Please enter the file that keeps the history.");
        return;
    }
    // Checked on the path the pipeline will use, so "~/reports" and relative folders work.
    fs::path resolved;
    try {
        resolved = resolve_user_path(utf8(folder));
    } catch (const ReportError& e) {
        _seams.error(this, "Folder not found", qs(console_safe(e.what())));
        return;
    }
    std::error_code ec;
    // Tested before is_directory, so a missing folder and a file given in place of a folder get
    // different messages.
    if (!_imap_source && !from_history_alone && !fs::exists(resolved, ec)) {
        _seams.error(this, "Folder not found", QStringLiteral("Could not find folder:\n%1").arg(qs(resolved.string())));
        return;
    }
    if (!_imap_source && !from_history_alone && !fs::is_directory(resolved, ec)) {
        _seams.error(this, "Not a folder", QStringLiteral("Not a folder: %1").arg(qs(resolved.string())));
        return;
    }
    if (output.isEmpty()) {
        _seams.warning(this, "No output path", "Please set an output file path.");
        return;
    }
    // Asks only about the mailbox's Since field: opts.imap_since is the one day set when validate
    // ran, and it is set only for a mailbox.
    if (first_problem(problems, {Kind::not_a_day})) {
        _seams.error(this, "Not a day", QStringLiteral("Not a day (YYYY-MM-DD): %1").arg(safe(since)));
        return;
    }
    // An earlier report is replaced only when the user said so; a name the window chose moves on instead.
    if (output_taken(output) && _output->text() != _confirmed_output) {
        // The window's own name may have been taken since it was made, for example by the run
        // before. A new one is made in the same folder and the method starts over with it, so the
        // checks and the final options both see the new name.
        if (_output->text() == _auto_output) {
            _output->setText(_stamped_output(QFileInfo(output).path()));
            _auto_output = _output->text();
            return _run();
        }
        // A Yes holds for this run only. _confirmed_output is not updated, so the next run to the
        // same name asks again, while a name from the save dialog stays confirmed.
        if (!_seams.confirm(this, "Replace report?",
                            QStringLiteral("%1 already exists.\nReplace it?").arg(safe(output))))
            return;
    }
    _save_settings();
    const QString dom = _domain->text().trimmed();
    // Stays unset for an empty field, which keeps "no filter" apart from a filter with empty text.
    std::optional<std::string> domain;
    if (!dom.isEmpty()) domain = utf8(dom);

    _log_clear();
    _changes_view->clear();
    _changes_title->hide();
    _changes_view->hide();
    _log(QStringLiteral("\u25B6  Starting\u2026\n\n"), LogTag::accent);

    // From here until _run_done clears it, _run returns at once and closeEvent asks before
    // closing. No check may return after this line, or the window would stay locked.
    _running = true;
    _run_btn->setText(QStringLiteral("\u23F3  Running\u2026"));
    _run_btn->setEnabled(false);
    _run_btn->set_background(MUTED);
    _open_btn->hide();
    // Left over from the run before, these would mark the new run as stopped or add old counts to
    // its status line.
    _stopping = false;
    _unreadable = _duplicates = 0;
    _unidentified.clear();
    _stop_btn->setEnabled(true);
    _stop_btn->show();
    _set_status(QStringLiteral("Running\u2026"), YELLOW, YELLOW);
    _progress->indeterminate(true);

    // The relay lives on the GUI thread and is released by the worker once its last call is queued.
    std::shared_ptr<QObject> relay(new QObject, [](QObject* o) { o->deleteLater(); });
    // Joined, never detached: the program must not end while the worker is inside libcurl or writing the page.
    if (_worker.joinable()) _worker.join();
    // Each run gets a flag of its own. The last one may still be set from a Stop and would cancel
    // the new run at once.
    _cancel = std::make_shared<std::atomic<bool>>(false);
    // The text goes on as typed and not as the resolved path, because the pipeline resolves it
    // itself. With a mailbox the folder stays empty, so the run does not get two sources.
    if (!_imap_source) opts.folder = utf8(folder);
    opts.output = utf8(output);
    opts.domain = std::move(domain);
    opts.no_geo = !_geo->var();
    opts.no_rdns = !_rdns->var();
    opts.no_dns = !_dns->var();
    // On Windows "a.mmdb;; b.mmdb" gives two files: SkipEmptyParts drops the empty piece and
    // trimming removes the space. A piece of spaces alone is dropped by the test below.
    for (const QString& f : _geo_db->text().split(QDir::listSeparator(), Qt::SkipEmptyParts))
        if (!f.trimmed().isEmpty()) opts.geo_db.push_back(utf8(f.trimmed()));
    opts.self_contained = _self_contained->var();
    if (_keep_history->var()) {
        opts.store = utf8(history);
        // Counted back from today: Last 30 days sets the day 30 days ago as the first one covered.
        // With All, since stays unset and the whole history is used.
        if (const int days = _history_period->currentData().toInt(); days > 0)
            opts.since = utf8(_seams.now().date().addDays(-days).toString("yyyy-MM-dd"));
    }
    // Window and worker share ownership of the flag, so it stays valid whichever of them lets go
    // first.
    opts.cancel = _cancel;
    // The options and the relay are moved into the thread, which leaves the worker with its own
    // copies and no need to read a field of the window.
    _worker = std::thread(run_thread, QPointer<DMARCApp>(this), std::move(relay), _seams.run, std::move(opts));
}

// Reached only from a run with history on, because run_thread sets the callback for no other. A
// run without it leaves the box hidden, as _run has put it.
void DMARCApp::_show_changes(const QStringList& texts) {
    _changes_view->clear();
    for (const QString& t : texts) _changes_view->addItem(QStringLiteral("\u2691  ") + t);
    // An empty list still shows the box with one green line, which tells "nothing changed" apart
    // from a run that did not compare at all.
    if (texts.isEmpty()) {
        _changes_view->addItem(QStringLiteral("Nothing changed."));
        _changes_view->item(0)->setForeground(GREEN);
    }
    _changes_title->show();
    _changes_view->show();
}

void DMARCApp::_run_done(bool success, const std::string& output) {
    // Handing over this call is the worker's last act, so it ends at once.
    if (_worker.joinable()) _worker.join();
    // Has to be cleared before close() is called below, or closeEvent would ask about a run that
    // is already over.
    _running = false;
    if (_close_after_run) {
        _close_after_run = false;
        // Sent before closing, so listeners hear of the end while the window is still there. The
        // buttons are not restored on this path, as the window is about to go.
        emit run_finished(success);
        close();
        return;
    }
    // Copied before it is reset, because the branches below need it to tell a stopped run from a
    // failed one.
    const bool stopped = _stopping;
    _stopping = false;
    _stop_btn->hide();
    _progress->indeterminate(false);
    _run_btn->setText(QStringLiteral("\u25B6   Generate Report"));
    _run_btn->setEnabled(true);
    _run_btn->set_background(ACCENT);

    // Looked up where the pipeline wrote it: "~" expanded, relative to the working directory.
    std::string path;
    try {
        path = resolve_user_path(output).string();
    } catch (const ReportError&) {
        success = false;  // the working folder went away: the page cannot be found to open
    }
    std::error_code ec;
    // The page must really be there before success is shown. This is tested before stopped, so a
    // Stop that came too late, when the page was already written, still ends as complete.
    if (success && fs::is_regular_file(path, ec)) {
        _last_output = path;
        const auto size = fs::file_size(path, ec);
        // Whole KB rounded down: 2047 bytes show as 1 and anything below 1024 as 0. A size that
        // cannot be read shows as 0 too.
        const auto kb = ec ? 0 : size / 1024;
        _log(QStringLiteral("\n\u2713  Report saved  (%1 KB)\n").arg(kb), LogTag::green);
        _log(QStringLiteral("   %1\n").arg(qs(console_safe(path))), LogTag::dim);
        _log(QStringLiteral("\nOpening in browser\u2026\n"), LogTag::dim);
        // The status line keeps what went wrong in view after the log has scrolled on.
        QString status = QStringLiteral("Complete \u2014 report ready");
        if (_unreadable > 0)
            status += QStringLiteral("; %1 %2 could not be read").arg(_unreadable).arg(_unreadable == 1 ? "file" : "files");
        if (_duplicates > 0)
            status += QStringLiteral("; %1 %2 not counted").arg(_duplicates).arg(_duplicates == 1 ? "duplicate" : "duplicates");
        if (!_unidentified.isEmpty()) status += QStringLiteral("; senders not identified (%1)").arg(_unidentified);
        // Only unnamed senders turn the line yellow. Unreadable files and duplicates add their
        // counts, as in "; 1 file could not be read; 2 duplicates not counted", but leave it
        // green.
        const bool clean = _unidentified.isEmpty();
        _set_status(status, clean ? GREEN : YELLOW, clean ? GREEN : YELLOW);
        _progress->set(100);
        _open_btn->show();
        // Works because _last_output was set above; _open_report reads the path from there.
        _open_report();
    } else if (stopped) {
        _log(QStringLiteral("\n\u25A0  Stopped \u2014 no report written.\n"), LogTag::yellow);
        _set_status("Stopped", YELLOW, YELLOW);
        // Back to empty, so that a stopped run does not look finished; the failed branch does the
        // same.
        _progress->set(0);
    } else {
        _log(QStringLiteral("\n\u2717  Something went wrong. Check the log above.\n"), LogTag::red);
        _set_status("Failed", RED, RED);
        _progress->set(0);
    }
    // Comes last, so a listener finds the window in its final state and may start the next run
    // straight away.
    emit run_finished(success);
}

// Each call makes a new window, which Qt deletes when it is closed; the returned pointer must not
// be used after that. It is a window of its own although the main window is its parent, and it
// does not block the main one.
QWidget* DMARCApp::_show_about() {
    const FontSet& f = fonts();
    auto* about = new QWidget(this, Qt::Window);
    about->setAttribute(Qt::WA_DeleteOnClose);
    // An open About window must not keep the program running once the main window closes.
    about->setAttribute(Qt::WA_QuitOnClose, false);
    about->setWindowTitle("About");
    about->setAttribute(Qt::WA_StyledBackground, true);
    about->setStyleSheet(QStringLiteral("background-color: %1;").arg(hex(SURFACE)));
    about->setFixedSize(340, 260);

    auto* col = new QVBoxLayout(about);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto centred = [&](QWidget* w) { col->addWidget(w, 0, Qt::AlignHCenter); };

    const QPixmap logo = mark(MARK_80_PNG);
    col->addSpacing(24);
    if (!logo.isNull()) {
        auto* l = new QLabel(about);
        l->setPixmap(logo);
        centred(l);
        col->addSpacing(8);
    } else {
        centred(label(QStringLiteral("\u25C8"), {IS_MAC ? "Menlo" : "Consolas", IS_MAC ? 36 : 32, false}, ACCENT,
                      SURFACE, about));
        col->addSpacing(4);
    }
    centred(label(QStringLiteral("%1 DMARC Report Parser").arg(APP_NAME), f.head, TEXT, SURFACE, about));
    col->addSpacing(4);
    centred(label(QStringLiteral("Version %1").arg(APP_VERSION), f.small, SUBTEXT, SURFACE, about));
    col->addSpacing(4);
    centred(label(QString::fromUtf8(web_address), f.small, ACCENT, SURFACE, about));
    col->addSpacing(16);
    QWidget* sep = filled(BORDER, about);
    sep->setFixedHeight(1);
    // The line is put in a row of its own with 24 pixels on both sides; added directly to the
    // column, it would run from edge to edge.
    auto* seprow = new QHBoxLayout;
    seprow->setContentsMargins(24, 0, 24, 0);
    seprow->addWidget(sep);
    col->addLayout(seprow);
    col->addSpacing(16);
    centred(label(QString::fromUtf8(support_address), f.small, SUBTEXT, SURFACE, about));
    col->addSpacing(16);
    auto* close = new HoverButton("Close", SURFACE, DIM, about);
    close->setFont(make_font(f.body));
    close->set_extra_style(QStringLiteral("color: %1; padding: 4px 20px;").arg(hex(TEXT)));
    connect(close, &QPushButton::clicked, about, &QWidget::close);
    centred(close);
    col->addSpacing(16);
    col->addStretch(1);

    // Uses the fixed size set above. For a main window at 100,100 that is 780 by 660, x is 100 +
    // 220 = 320 and y is 100 + 200 = 300. The move comes before show, so the window does not jump
    // after it appears.
    const QPoint at = centred_on(x(), y(), width(), height(), 340, 260);
    about->move(at);
    about->show();
    return about;
}

}  // namespace vk::gui
