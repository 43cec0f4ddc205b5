// The main window: welcome and states, the checks before a run, runs on the worker, menus and About.
#include <QDir>
#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QListWidget>
#include <QTemporaryDir>

#include "../history_reports.h"
#include <QTest>
#include <QTextBlock>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/gui/dmarc_app.h"
#include "app/gui/theme.h"
#include "common/errors.h"
#include "common/paths.h"

using namespace vk::gui;
namespace fs = std::filesystem;

namespace {

// One message box as the window asked for it. kind is "warning", "error" or "confirm", set by the
// Recorder function that caught the call, so a test can tell the three apart without a dialog on
// the screen.
struct Box {
    QString kind, title, text;
};

// What the window asked of the outside world during a test.
struct Recorder {
    std::vector<Box> boxes;
    std::vector<std::string> opened;
    std::vector<QString> urls;
    // An empty answer means a cancelled dialog, which is the default for the three pickers.
    QString folder_answer;
    QString save_answer;
    QStringList geo_db_answer;
    // The default is "No", so a test that expects a replacement or a stop has to say so.
    bool confirm_answer = false;
    // A fixed clock makes the stamped names predictable: 31 January 2025, 09:05 gives
    // dmarc_report_20250131_0905.html.
    QDateTime now = QDateTime(QDate(2025, 1, 31), QTime(9, 5));

    // The functions hold a pointer to this Recorder and read its answers at the time of each call.
    // A test can therefore change an answer between two steps, but the Recorder has to stay in
    // place and outlive the window, so the tests declare it before the window.
    Seams seams(vk::gui::RunReportFn run = {}) {
        Seams s = default_seams();  // keeps the real pipeline unless `run` is given
        s.warning = [this](QWidget*, const QString& t, const QString& x) { boxes.push_back({"warning", t, x}); };
        s.error = [this](QWidget*, const QString& t, const QString& x) { boxes.push_back({"error", t, x}); };
        s.confirm = [this](QWidget*, const QString& t, const QString& x) {
            boxes.push_back({"confirm", t, x});
            return confirm_answer;
        };
        s.pick_folder = [this](QWidget*, const QString&) { return folder_answer; };
        s.pick_save = [this](QWidget*, const QString&) { return save_answer; };
        s.pick_geo_db = [this](QWidget*, const QString&) { return geo_db_answer; };
        s.open_file = [this](const std::string& p) { opened.push_back(p); };
        s.open_url = [this](const QString& u) { urls.push_back(u); };
        s.now = [this] { return now; };
        if (run) s.run = std::move(run);
        return s;
    }
};

// The arguments of one pipeline call.
struct Call {
    std::string folder, output;
    std::optional<std::string> domain;
    bool no_geo = false, no_rdns = false, no_dns = false;
    bool self_contained = false;
};

QString plain(const DMARCApp& w) { return w.log_view()->toPlainText(); }

// Colour of the character at the first occurrence of `needle` in the log.
QColor colour_of(const DMARCApp& w, const QString& needle) {
    // A cursor's charFormat describes the character before it, hence at + 1. Text that is not in
    // the log gives an invalid colour, which makes the comparison with a real colour fail.
    const int at = plain(w).indexOf(needle);
    if (at < 0) return {};
    QTextCursor c(w.log_view()->document());
    c.setPosition(at + 1);
    return c.charFormat().foreground().color();
}

// A menu text carries its key after a tab, as in "Quit\tAlt+F4", so a prefix is enough to find it.
// The first match wins and nullptr means there is none; callers that use the result at once count
// on the entry being there.
QAction* action(const DMARCApp& w, const QString& prefix) {
    for (QAction* a : w.menuBar()->findChildren<QAction*>())
        if (a->text().startsWith(prefix)) return a;
    return nullptr;
}

// A file that cannot be opened reads as an empty string, so a test for a text that must be absent
// needs a second check that the file had content.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, std::size_t n) {
    std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

// The whole log of a window that has done nothing yet. Tests compare the complete text with it, so
// one extra line written by a refused run or a cancelled picker is enough to fail them.
const QString WELCOME = QStringLiteral(
    "╔══════════════════════════════════════════╗\n"
    "║   VelmoraKIST  ·  DMARC Report Parser   ║\n"
    "╚══════════════════════════════════════════╝\n"
    "\nHow to use:\n"
    "  1.  Select your DMARC reports folder\n"
    "  2.  Adjust options if needed\n"
    "  3.  Click Generate Report\n"
    "  4.  Report opens automatically in your browser\n\n"
    "Accepts .zip  .gz  .xml, and mail: .eml  .mbox  Maildir — subfolders scanned automatically.\n");

// A failed QCOMPARE or QVERIFY returns only from the function it stands in. After a failure in
// this helper or the two below, the test is marked as failed but the calling function goes on.
void check_ready_look(const DMARCApp& w) {
    QCOMPARE(w.run_btn()->text(), QStringLiteral("▶   Generate Report"));
    QVERIFY(w.run_btn()->isEnabled());
    QCOMPARE(w.run_btn()->background(), ACCENT);
}

// The state after a run that ended badly: ready for another run, red status and dot, an empty
// progress bar, no Open button, and the closing line as the very last text of the log. It also
// holds for a run that returned without an error but left no file.
void check_failed(const DMARCApp& w) {
    QVERIFY(!w.running());
    check_ready_look(w);
    QCOMPARE(w.status_lbl()->text(), QString("Failed"));
    QCOMPARE(w.status_colour(), RED);
    QCOMPARE(w.dot_colour(), RED);
    QVERIFY(w.open_btn()->isHidden());
    QVERIFY(!w.progress()->animating());
    QVERIFY(w.progress()->look().bar.x2 <= w.progress()->look().bar.x1);
    QVERIFY(plain(w).endsWith("\n✗  Something went wrong. Check the log above.\n"));
    QCOMPARE(colour_of(w, "✗  Something went wrong"), RED);
}

// The status and colour can be passed in, because a finished run with something to warn about
// shows a longer text in yellow. The bar is expected green in both cases.
void check_complete(const DMARCApp& w, const QString& status = QStringLiteral("Complete — report ready"),
                    const QColor& colour = GREEN) {
    QVERIFY(!w.running());
    check_ready_look(w);
    QCOMPARE(w.status_lbl()->text(), status);
    QCOMPARE(w.status_colour(), colour);
    QCOMPARE(w.dot_colour(), colour);
    QVERIFY(!w.open_btn()->isHidden());
    QCOMPARE(w.progress()->look().bar, (Span{0, w.progress()->width()}));
    QCOMPARE(w.progress()->look().colour, GREEN);
    QVERIFY(plain(w).endsWith("\nOpening in browser…\n"));
}

// The spy is made before running() is asked, so a run that ends later is caught by the signal and
// one that has ended already is seen from the state. spy.wait runs the event loop, which is what
// delivers the worker's queued calls. After two minutes the result is false and the test fails
// instead of hanging.
bool wait_done(DMARCApp& w) {
    QSignalSpy spy(&w, &DMARCApp::run_finished);
    return !w.running() || spy.wait(120000);
}

}  // namespace

// Qt Test calls the private slots one after another, with init() before each test and again before
// each data row. A slot whose name ends in _data is not a test: it fills the rows that the slot of
// the same name fetches with QFETCH.
class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void welcome_and_ready();
    void validation_boxes_change_nothing_data();
    void validation_boxes_change_nothing();
    void pickers_fill_the_entries();
    void run_passes_trimmed_fields_and_inverted_switches();
    void geo_database_field_reaches_the_run();
    void mailbox_source_runs_with_url_and_password();
    void failures_end_in_failed_state_data();
    void failures_end_in_failed_state();
    void no_file_after_return_is_a_failure();
    void success_then_failure_keeps_last_report();
    void second_run_key_during_run_starts_nothing();
    void tilde_paths_are_resolved_like_the_pipeline();
    void real_run_on_samples_completes();
    void real_run_without_report_files_fails();
    void about_window_geometry_and_support_link();
    void closing_during_run_asks_then_stops_and_waits_data();
    void closing_during_run_asks_then_stops_and_waits();
    void real_run_closed_midway_leaves_no_temporary_file();
    void window_destroyed_during_run_stops_its_worker();
    void relative_folder_in_removed_working_folder();
    void settings_are_remembered_without_the_password();
    void typed_folder_gets_a_fresh_output_name();
    void existing_report_is_never_replaced_unasked();
    void mailbox_since_date_reaches_the_run();
    void stop_button_ends_the_run();
    void stage_lines_reach_the_log_and_the_status_line();
    void history_box_reaches_the_run_and_is_remembered();
    void changes_are_listed_above_the_log_after_a_run_with_history();

private:
    // Both folders are replaced in init(), and a QTemporaryDir deletes its folder when it is
    // destroyed, so no file in them passes from one test to the next.
    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<QTemporaryDir> config;
};

void WindowTest::init() {
    tmp = std::make_unique<QTemporaryDir>();
    // Every test starts from a window that remembers nothing, and never touches the user's own settings.
    config = std::make_unique<QTemporaryDir>();
    // setPath has no effect on QSettings objects that exist already, so this comes before a test
    // makes its window.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config->path());
}

// Checks the window before anything is done, and with it the defaults the other tests build on:
// the three lookups are on, the offline page is off, and there is a proposed output name.
void WindowTest::welcome_and_ready() {
    Recorder rec;
    DMARCApp w(rec.seams());
    QCOMPARE(w.windowTitle(), QString("VelmoraKIST Report Parser"));
    QCOMPARE(w.minimumSize(), QSize(720, 600));
    QCOMPARE(w.size(), QSize(780, 660));
    QCOMPARE(plain(w), WELCOME);
    QCOMPARE(colour_of(w, "╔"), SUBTEXT);
    QCOMPARE(colour_of(w, "║"), ACCENT);
    QCOMPARE(colour_of(w, "How to use"), SUBTEXT);
    QCOMPARE(colour_of(w, "  1."), TEXT);
    QCOMPARE(colour_of(w, "Accepts"), SUBTEXT);
    QCOMPARE(w.status_lbl()->text(), QString("Ready"));
    QCOMPARE(w.status_colour(), SUBTEXT);
    QCOMPARE(w.dot_colour(), MUTED);
    QVERIFY(w.open_btn()->isHidden());
    QCOMPARE(w.open_btn()->text(), QStringLiteral("Open Report  ↗"));
    check_ready_look(w);
    QVERIFY(w.progress()->look().bar.x2 <= w.progress()->look().bar.x1);
    QVERIFY(w.output_entry()->text().endsWith("dmarc_report.html"));
    QVERIFY(w.geo_box()->var() && w.rdns_box()->var() && w.dns_box()->var());
    QVERIFY(!w.self_contained_box()->var());
    QCOMPARE(w.self_contained_box()->label()->text(), QStringLiteral("Offline page"));
    QVERIFY(!w.logo()->pixmap().isNull());
    QCOMPARE(w.logo()->pixmap().size(), QSize(48, 48));

    QVERIFY(action(w, QStringLiteral("Select Reports Folder…\tCtrl+O")));
    QVERIFY(action(w, "Quit\tAlt+F4"));
    QVERIFY(action(w, "Open Last Report"));
}

// Every row has one thing wrong and the rest usable, so the box shown can be traced to that one
// field. Paths are shown trimmed and resolved: "./vk-missing-rel" appears as the current folder
// plus "/vk-missing-rel".
void WindowTest::validation_boxes_change_nothing_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    const QString missing = QDir::cleanPath(QDir::tempPath() + "/vk-no-such-folder-4711");
    QTest::newRow("empty folder") << "" << "/tmp/out.html" << "warning" << "No folder selected"
                                  << "Please select a reports folder first.";
    QTest::newRow("spaces only") << "   " << "/tmp/out.html" << "warning" << "No folder selected"
                                 << "Please select a reports folder first.";
    QTest::newRow("missing folder") << "  " + missing + " " << "/tmp/out.html" << "error" << "Folder not found"
                                    << "Could not find folder:\n" + missing;
    QTest::newRow("relative folder shown resolved")
        << "./vk-missing-rel" << "/tmp/out.html" << "error" << "Folder not found"
        << "Could not find folder:\n" + QDir::currentPath() + "/vk-missing-rel";
    QTest::newRow("a file, not a folder") << VK_SOURCE_DIR "/CMakeLists.txt" << "/tmp/out.html" << "error"
                                          << "Not a folder" << "Not a folder: " VK_SOURCE_DIR "/CMakeLists.txt";
    // The folder has to be a real one here, or its own box could come instead.
    QTest::newRow("empty output") << VK_SOURCE_DIR "/samples" << " \t " << "warning" << "No output path"
                                  << "Please set an output file path.";
}

void WindowTest::validation_boxes_change_nothing() {
    QFETCH(QString, folder);
    QFETCH(QString, output);
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    Recorder rec;
    int runs = 0;
    DMARCApp w(rec.seams([&](auto&&...) { ++runs; }));
    w.folder_entry()->setText(folder);
    w.output_entry()->setText(output);
    w._run();
    QCOMPARE(rec.boxes.size(), std::size_t{1});
    QCOMPARE(rec.boxes[0].kind, kind);
    QCOMPARE(rec.boxes[0].title, title);
    QCOMPARE(rec.boxes[0].text, text);
    QCOMPARE(plain(w), WELCOME);
    QVERIFY(!w.running());
    QCOMPARE(w.status_lbl()->text(), QString("Ready"));
    // The field keeps the text as typed, spaces included: trimming is done on a copy.
    QCOMPARE(w.folder_entry()->text(), folder);
    // A run started in spite of the box would be on the worker thread; the pause gives it time to
    // raise the count before it is compared.
    QTest::qWait(20);
    QCOMPARE(runs, 0);
}

void WindowTest::pickers_fill_the_entries() {
    Recorder rec;
    DMARCApp w(rec.seams());
    const QString before = w.output_entry()->text();
    // Both answers are still empty, so this is a cancel, and neither the fields nor the log may
    // change.
    w._pick_folder();  // cancelled
    w._pick_output();
    QCOMPARE(w.folder_entry()->text(), QString());
    QCOMPARE(w.output_entry()->text(), before);
    QCOMPARE(plain(w), WELCOME);

    rec.folder_answer = "/data/dmarc";
    w._pick_folder();
    QCOMPARE(w.folder_entry()->text(), QString("/data/dmarc"));
    QCOMPARE(w.output_entry()->text(), QString("/data/dmarc/dmarc_report_20250131_0905.html"));
    QVERIFY(plain(w).endsWith("Folder set: /data/dmarc\n"));
    QCOMPARE(colour_of(w, "Folder set"), ACCENT);

    // A folder name cannot forge a log line.
    rec.folder_answer = "/data/evil\nFolder set: /fake";
    w._pick_folder();
    // The newline in the name is shown as "?", so the second "Folder set:" stays on the first
    // one's line.
    QVERIFY(plain(w).endsWith("Folder set: /data/evil?Folder set: /fake\n"));

    rec.save_answer = "/data/out/mine.html";
    w._pick_output();
    QCOMPARE(w.output_entry()->text(), QString("/data/out/mine.html"));
}

void WindowTest::mailbox_source_runs_with_url_and_password() {
    Recorder rec;
    std::vector<vk::RunOptions> calls;
    // Nothing is written to the output path, so each run of this test ends in the failed state.
    // That does not matter here: the test looks at the options the run was given, and without an
    // output file there is also no question about replacing it.
    DMARCApp w(rec.seams([&](const vk::RunOptions& o, const vk::LogCallback&) { calls.push_back(o); }));
    // Folder is the default; the mailbox fields appear only with the switch.
    QVERIFY(!w.imap_source());
    // isVisibleTo asks whether the field would show if the window did. isVisible would be false
    // for all fields, as this test does not show the window.
    QVERIFY(!w.imap_url_entry()->isVisibleTo(&w));
    QVERIFY(w.folder_entry()->isVisibleTo(&w));
    QTest::mouseClick(w.imap_source_btn(), Qt::LeftButton);
    QVERIFY(w.imap_source());
    QVERIFY(w.imap_url_entry()->isVisibleTo(&w));
    QVERIFY(w.imap_password_entry()->isVisibleTo(&w));
    QVERIFY(!w.folder_entry()->isVisibleTo(&w));
    QCOMPARE(w.imap_password_entry()->echoMode(), QLineEdit::Password);
    w.output_entry()->setText(tmp->path() + "/out.html");

    // The checks, each with its box and no run.
    struct Check {
        QString url, password, kind, title;
    };
    // Four inputs, one fault each: a blank URL, a password inside the URL, the same with a slash
    // in the password, which a split at the first slash would cut in two, and a good URL without a
    // password.
    for (const Check& c : {Check{"  ", "pw", "warning", "No mailbox"},
                           Check{"imaps://u:secret@h/INBOX", "pw", "error", "Not a mailbox URL"},
                           Check{"imaps://u:sec/ret@h/INBOX", "pw", "error", "Not a mailbox URL"},
                           Check{"imaps://u@h/INBOX", "", "warning", "No password"}}) {
        rec.boxes.clear();
        w.imap_url_entry()->setText(c.url);
        w.imap_password_entry()->setText(c.password);
        w._run();
        QVERIFY(!w.running());
        QCOMPARE(rec.boxes.size(), std::size_t{1});
        QCOMPARE(rec.boxes[0].kind, c.kind);
        QCOMPARE(rec.boxes[0].title, c.title);
        QVERIFY(!rec.boxes[0].text.contains("secret") && !rec.boxes[0].text.contains("sec/ret"));  // never shown
    }
    QVERIFY(calls.empty());

    // The folder stays wrong on purpose. The mailbox run has to ignore it, and after the switch
    // back the same text brings the "Folder not found" box.
    w.folder_entry()->setText("/no/such/folder");  // not looked at for a mailbox
    // The user name has an @ of its own, so the host begins after the last @ before the path. Only
    // the outer spaces are taken off; the run gets the URL otherwise as typed.
    w.imap_url_entry()->setText(" imaps://dmarc@example.com@imap.example.com/Reports ");
    w.imap_password_entry()->setText("p@ss word");
    w._run();
    QVERIFY(wait_done(w));
    QCOMPARE(calls.size(), std::size_t{1});
    QCOMPARE(calls[0].imap_url, std::string("imaps://dmarc@example.com@imap.example.com/Reports"));
    QCOMPARE(calls[0].imap_password, std::string("p@ss word"));
    QVERIFY(calls[0].folder.empty());
    QVERIFY(!plain(w).contains("p@ss word"));

    // Back to the folder: its checks apply again.
    QTest::mouseClick(w.folder_source_btn(), Qt::LeftButton);
    QVERIFY(!w.imap_source());
    rec.boxes.clear();
    w._run();
    QCOMPARE(rec.boxes.size(), std::size_t{1});
    QCOMPARE(rec.boxes[0].title, QString("Folder not found"));
}

// The three lookup boxes say what to do and the run options say what to leave out, so a box set to
// false has to arrive as true. The second run turns geolocation back on alone, which tells its
// option apart from the other two.
void WindowTest::run_passes_trimmed_fields_and_inverted_switches() {
    Recorder rec;
    std::vector<Call> calls;
    DMARCApp w(rec.seams([&](const vk::RunOptions& o, const vk::LogCallback&) {
        calls.push_back({o.folder, o.output, o.domain, o.no_geo, o.no_rdns, o.no_dns, o.self_contained});
    }));
    const QString dir = tmp->path();
    w.folder_entry()->setText("  " + dir + "  ");
    w.output_entry()->setText(" " + dir + "/out.html ");
    // Spaces alone mean no filter: the option arrives unset, not as an empty domain.
    w.domain_entry()->setText("   ");
    w.geo_box()->set_var(false);
    w.rdns_box()->set_var(false);
    w.dns_box()->set_var(false);
    w._run();
    QVERIFY(wait_done(w));
    QCOMPARE(calls.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(calls[0].folder), dir);
    QCOMPARE(QString::fromStdString(calls[0].output), dir + "/out.html");
    QVERIFY(!calls[0].domain);
    QVERIFY(calls[0].no_geo && calls[0].no_rdns && calls[0].no_dns);
    QCOMPARE(w.folder_entry()->text(), "  " + dir + "  ");

    w.domain_entry()->setText("  Example.COM ");
    w.geo_box()->set_var(true);
    w._run();
    QVERIFY(wait_done(w));
    QCOMPARE(calls.size(), std::size_t{2});
    // The outer spaces go but the capitals stay, so the window leaves matters of case to the run.
    QCOMPARE(calls[1].domain, std::optional<std::string>("Example.COM"));
    QVERIFY(!calls[1].no_geo && calls[1].no_rdns && calls[1].no_dns);
    QVERIFY(!calls[0].self_contained && !calls[1].self_contained);

    // "Offline page" asks for a self-contained page.
    w.self_contained_box()->set_var(true);
    w._run();
    QVERIFY(wait_done(w));
    QCOMPARE(calls.size(), std::size_t{3});
    QVERIFY(calls[2].self_contained);
}

// The databases picked (or typed, separated as in PATH) reach the run as a list; a cancelled pick changes nothing.
void WindowTest::geo_database_field_reaches_the_run() {
    Recorder rec;
    std::vector<std::vector<std::string>> dbs;
    DMARCApp w(rec.seams([&](const vk::RunOptions& o, const vk::LogCallback&) { dbs.push_back(o.geo_db); }));
    QVERIFY(w.geo_db_entry());
    QVERIFY(w.geo_db_entry()->text().isEmpty());
    w.folder_entry()->setText(tmp->path());
    w.output_entry()->setText(tmp->path() + "/out.html");

    // The first run has the field empty and must pass an empty list rather than a list with one
    // empty path.
    w._run();
    QVERIFY(wait_done(w));
    rec.geo_db_answer = {"/db/City.mmdb", "/db/ASN.mmdb"};
    w._pick_geo_db();
    // The separator is a colon on Unix and a semicolon on Windows, as in PATH, so the test asks Qt
    // for it.
    const QString sep = QDir::listSeparator();
    QCOMPARE(w.geo_db_entry()->text(), "/db/City.mmdb" + sep + "/db/ASN.mmdb");
    rec.geo_db_answer = {};
    w._pick_geo_db();
    QCOMPARE(w.geo_db_entry()->text(), "/db/City.mmdb" + sep + "/db/ASN.mmdb");
    w._run();
    QVERIFY(wait_done(w));
    // Split at the separators this gives three pieces: " ~/one.mmdb ", an empty one and two
    // spaces. Trimming and dropping the empty ones leaves one path, with its ~ not yet resolved.
    w.geo_db_entry()->setText(" ~/one.mmdb " + sep + sep + "  ");
    w._run();
    QVERIFY(wait_done(w));

    QCOMPARE(dbs.size(), std::size_t{3});
    QVERIFY(dbs[0].empty());
    QCOMPARE(dbs[1], (std::vector<std::string>{"/db/City.mmdb", "/db/ASN.mmdb"}));
    QCOMPARE(dbs[2], std::vector<std::string>{"~/one.mmdb"});
}

void WindowTest::failures_end_in_failed_state_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("red_line");
    QTest::newRow("ReportError") << 0 << "\n✗ No records found. Check your domain filter and folder.\n";
    QTest::newRow("NoReportFilesError") << 1 << "\n✗ No DMARC files found in /x\n";
    QTest::newRow("other failure") << 2 << "\n✗ Unexpected error: disk on fire\n";
    QTest::newRow("control characters") << 3 << "\n✗ Unexpected error: bad?[31m name\n";
    QTest::newRow("not a std::exception") << 4 << "\n✗ Unexpected error: unknown failure\n";
}

void WindowTest::failures_end_in_failed_state() {
    QFETCH(int, kind);
    QFETCH(QString, red_line);
    Recorder rec;
    DMARCApp w(rec.seams([kind](const vk::RunOptions&, const vk::LogCallback& cb) {
        // An ordinary line first, so the test also sees that the error follows the run's own
        // output and that the colours do not spread.
        cb("  line before the failure\n", vk::LogTag::none);
        // The number picks the exception. The two report errors are shown with their own text,
        // anything else gets "Unexpected error:" in front, and 42 is no std::exception and so has
        // no what() to show. No break is needed, as each case throws.
        switch (kind) {
            case 0: throw vk::ReportError("No records found. Check your domain filter and folder.");
            case 1: throw vk::NoReportFilesError("No DMARC files found in /x");
            case 2: throw std::runtime_error("disk on fire");
            case 3: throw std::runtime_error("bad\x1b[31m name");
            default: throw 42;
        }
    }));
    w.folder_entry()->setText(tmp->path());
    w.output_entry()->setText(tmp->path() + "/out.html");
    w._run();
    QVERIFY(wait_done(w));
    const QString expected = "▶  Starting…\n\n  line before the failure\n" + red_line +
                             "\n✗  Something went wrong. Check the log above.\n";
    QCOMPARE(plain(w), expected);
    QCOMPARE(colour_of(w, "▶  Starting"), ACCENT);
    QCOMPARE(colour_of(w, "  line before"), TEXT);
    QCOMPARE(colour_of(w, red_line.mid(1)), RED);
    check_failed(w);
    QVERIFY(rec.opened.empty());
}

// The window takes the file on disk as proof of success, not the normal return of the run. No red
// reason is printed in this case, and last_output stays unset, so there is no report to open.
void WindowTest::no_file_after_return_is_a_failure() {
    Recorder rec;
    DMARCApp w(rec.seams([](auto&&...) {}));
    w.folder_entry()->setText(tmp->path());
    w.output_entry()->setText(tmp->path() + "/never-written.html");
    w._run();
    QVERIFY(wait_done(w));
    QCOMPARE(plain(w), QStringLiteral("▶  Starting…\n\n\n✗  Something went wrong. Check the log above.\n"));
    check_failed(w);
    QVERIFY(!w.last_output());
}

void WindowTest::success_then_failure_keeps_last_report() {
    Recorder rec;
    // Atomic, because the test's thread sets it and the worker reads it.
    std::atomic<bool> fail{false};
    DMARCApp w(rec.seams([&](const vk::RunOptions& opts, const vk::LogCallback& cb) {
        const std::string_view out = opts.output;
        // Many lines, so a run end that overtook them would show.
        for (int i = 0; i < 200; ++i) cb("line " + std::to_string(i) + "\n", vk::LogTag::none);
        // Thrown before the file is written, so the report of the first run is still on disk when
        // the second one fails.
        if (fail) throw vk::ReportError("No records found. Check your domain filter and folder.");
        // 2048 bytes are 2048 / 1024 = 2 KB in the window's "Report saved" line.
        write_bytes(std::string(out), 2048);
        cb("✓ Done! (2 KB)\n", vk::LogTag::green);
    }));
    const std::string report = tmp->path().toStdString() + "/report.html";
    w.folder_entry()->setText(tmp->path());
    w.output_entry()->setText(QString::fromStdString(report));
    w._run();
    // These checks come before wait_done turns the event loop, so they see the window as _run()
    // left it.
    QVERIFY(w.running());
    QCOMPARE(w.run_btn()->text(), QStringLiteral("⏳  Running…"));
    QVERIFY(!w.run_btn()->isEnabled());
    QCOMPARE(w.run_btn()->background(), MUTED);
    QCOMPARE(w.status_lbl()->text(), QStringLiteral("Running…"));
    QCOMPARE(w.status_colour(), YELLOW);
    QCOMPARE(w.dot_colour(), YELLOW);
    QVERIFY(w.progress()->animating());
    QVERIFY(wait_done(w));

    const QString log = plain(w);
    QVERIFY(log.contains("line 0\nline 1\n"));
    QVERIFY(log.indexOf("line 199\n") < log.indexOf("✓ Done! (2 KB)\n"));
    QVERIFY(log.endsWith(QString::fromStdString("✓ Done! (2 KB)\n\n✓  Report saved  (2 KB)\n   " + report +
                                                "\n\nOpening in browser…\n")));
    QCOMPARE(colour_of(w, "✓  Report saved"), GREEN);
    QCOMPARE(colour_of(w, "   " + QString::fromStdString(report)), SUBTEXT);
    // The needle starts with a newline, so the cursor stands at the start of the next block, where
    // Qt gives the format of the character after it.
    QCOMPARE(colour_of(w, "\nOpening in browser"), SUBTEXT);
    check_complete(w);
    QCOMPARE(rec.opened, std::vector<std::string>{report});
    QCOMPARE(w.last_output(), std::optional<std::string>(report));

    w.open_btn()->click();
    QCOMPARE(rec.opened.size(), std::size_t{2});

    fail = true;
    rec.confirm_answer = true;  // the same output again: replacing it is asked first
    w._run();
    QCOMPARE(rec.boxes.size(), std::size_t{1});
    QCOMPARE(rec.boxes[0].title, QString("Replace report?"));
    QVERIFY(w.open_btn()->isHidden());
    QVERIFY(wait_done(w));
    check_failed(w);
    // The failed run has hidden the button but not forgotten the earlier report: the menu still
    // opens it, as the third entry in opened.
    action(w, "Open Last Report")->trigger();
    QCOMPARE(rec.opened.size(), std::size_t{3});
    QCOMPARE(rec.opened.back(), report);

    // Once the report is gone, opening it does nothing.
    fs::remove(report);
    action(w, "Open Last Report")->trigger();
    w._open_report();
    QCOMPARE(rec.opened.size(), std::size_t{3});
}

void WindowTest::second_run_key_during_run_starts_nothing() {
    Recorder rec;
    std::atomic<int> runs{0};
    // The run blocks on this promise until the test lets it go, so it is certain to be still going
    // while the second start is tried.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    DMARCApp w(rec.seams([&, released](auto&&...) {
        ++runs;
        released.wait();
    }));
    w.folder_entry()->setText(tmp->path());
    w.output_entry()->setText(tmp->path() + "/out.html");
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
    QVERIFY(w.running());
    QTRY_COMPARE(runs.load(), 1);
    // Three ways to start a run, the key, the button and the direct call, must all be refused
    // while one is going. The pause after them gives a wrongly started run time to count itself.
    QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
    QTest::mouseClick(w.run_btn(), Qt::LeftButton);
    w._run();
    QTest::qWait(50);
    QCOMPARE(runs.load(), 1);

    // A folder chosen during a run lands in the running log.
    rec.folder_answer = tmp->path();
    QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier);
    QVERIFY(plain(w).contains("Folder set: " + tmp->path() + "\n"));

    release.set_value();
    QVERIFY(wait_done(w));
    check_failed(w);  // the stand-in wrote no file
    QCOMPARE(runs.load(), 1);
}

void WindowTest::tilde_paths_are_resolved_like_the_pipeline() {
    const QByteArray old_home = qgetenv("HOME");
    qputenv("HOME", tmp->path().toUtf8());
    QDir(tmp->path()).mkdir("reports");
    Recorder rec;
    std::vector<Call> calls;
    DMARCApp w(rec.seams([&](const vk::RunOptions& o, const vk::LogCallback&) {
        calls.push_back({o.folder, o.output, {}, false, false, false});
        // The window looks for the file at the resolved path, so the run has to write it there.
        // Ten bytes divided by 1024 give the "0 KB" in the log.
        write_bytes(vk::resolve_user_path(o.output).string(), 10);
    }));
    w.folder_entry()->setText("~/reports");
    w.output_entry()->setText("~/reports/out.html");
    w._run();
    const bool done = wait_done(w);
    // HOME is put back before the first check, since a failed check leaves the function at once
    // and later tests would get the wrong home. That is why the result of the wait is kept in
    // done.
    qputenv("HOME", old_home);
    QVERIFY(done);
    QVERIFY(rec.boxes.empty());
    QCOMPARE(calls.size(), std::size_t{1});
    QCOMPARE(calls[0].folder, std::string("~/reports"));  // the pipeline does its own resolving
    const std::string expanded = tmp->path().toStdString() + "/reports/out.html";
    QCOMPARE(w.last_output(), std::optional<std::string>(expanded));
    QCOMPARE(rec.opened, std::vector<std::string>{expanded});
    QVERIFY(plain(w).contains(QString::fromStdString("\n✓  Report saved  (0 KB)\n   " + expanded + "\n")));
    check_complete(w);
}

void WindowTest::real_run_on_samples_completes() {
    Recorder rec;
    // No run function is given, so the window uses the real pipeline. The three lookups are turned
    // off below, which keeps the test from needing a network.
    DMARCApp w(rec.seams());
    const std::string out = tmp->path().toStdString() + "/report.html";
    w.folder_entry()->setText(VK_SOURCE_DIR "/samples");
    w.output_entry()->setText(QString::fromStdString(out));
    w.geo_box()->set_var(false);
    w.rdns_box()->set_var(false);
    w.dns_box()->set_var(false);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w._run();
    QVERIFY(wait_done(w));
    const QString log = plain(w);
    // An optional aid: with this variable set to a path, the finished window is saved there as a
    // picture, after a short wait for it to be painted.
    if (const QByteArray shot = qgetenv("VK_GUI_SCREENSHOT"); !shot.isEmpty()) {
        QTest::qWait(200);
        w.grab().save(QString::fromUtf8(shot));
    }
    QVERIFY2(log.startsWith("▶  Starting…\n\n" + QString(54, QChar(0x2500)) + "\n  VelmoraKIST — DMARC Report Parser\n"),
             qPrintable(log));
    QCOMPARE(colour_of(w, "  VelmoraKIST — DMARC"), ACCENT);
    QCOMPARE(colour_of(w, QString(54, QChar(0x2500))), SUBTEXT);
    QVERIFY(log.contains("  Geo    : off\n  rDNS   : off\n  DNS    : off\n"));
    QVERIFY2(log.contains("✓ Done! ("), qPrintable(log));
    QCOMPARE(colour_of(w, "✓ Done! ("), GREEN);
    const auto kb = fs::file_size(out) / 1024;
    QVERIFY(log.endsWith(QString::fromStdString("\n✓  Report saved  (" + std::to_string(kb) + " KB)\n   " + out +
                                                "\n\nOpening in browser…\n")));
    // With the lookups off no sender was named: the report is there, but its verdicts cannot say "Ready".
    QCOMPARE(colour_of(w, "⚠  Senders not identified: lookups were off"), YELLOW);
    check_complete(w, QStringLiteral("Complete — report ready; senders not identified (lookups were off)"), YELLOW);
    QCOMPARE(rec.opened, std::vector<std::string>{out});
}

void WindowTest::real_run_without_report_files_fails() {
    Recorder rec;
    DMARCApp w(rec.seams());
    QDir(tmp->path()).mkdir("empty");
    std::ofstream(tmp->path().toStdString() + "/empty/notes.txt") << "not a report\n";
    const QString folder = tmp->path() + "/empty";
    w.folder_entry()->setText(folder);
    w.output_entry()->setText(tmp->path() + "/out.html");
    w.geo_box()->set_var(false);
    w.rdns_box()->set_var(false);
    w.dns_box()->set_var(false);
    w._run();
    QVERIFY(wait_done(w));
    // The error names the resolved folder, so the expected text goes through resolve_user_path as
    // well.
    const QString red = "\n✗ No DMARC files found in " + QString::fromStdString(vk::resolve_user_path(folder.toStdString()).string()) + "\n";
    QVERIFY2(plain(w).endsWith(red + "\n✗  Something went wrong. Check the log above.\n"), qPrintable(plain(w)));
    QCOMPARE(colour_of(w, red.mid(1)), RED);
    check_failed(w);
    QVERIFY(rec.opened.empty());
    QVERIFY(!fs::exists(tmp->path().toStdString() + "/out.html"));
}

void WindowTest::about_window_geometry_and_support_link() {
    Recorder rec;
    DMARCApp w(rec.seams());
    w.move(100, 50);
    w.resize(780, 660);
    QWidget* about = w._show_about();
    // Centred on the main window: x is 100 + (780 - 340) / 2 = 320 and y is 50 + (660 - 260) / 2 =
    // 250.
    QCOMPARE(about->pos(), QPoint(320, 250));
    QCOMPARE(about->size(), QSize(340, 260));
    QCOMPARE(about->windowTitle(), QString("About"));
    QVERIFY(about->isWindow());
    QCOMPARE(about->windowModality(), Qt::NonModal);
    QVERIFY(!about->sizePolicy().hasHeightForWidth());
    QCOMPARE(about->minimumSize(), about->maximumSize());  // not resizable
    QWidget* second = w._show_about();
    QVERIFY(second != about);
    QVERIFY(about->isVisible() && second->isVisible());

    QCOMPARE(centred_on(0, 0, 200, 100, 340, 260), QPoint(-70, -80));
    QCOMPARE(centred_on(10, 10, 341, 261, 340, 260), QPoint(10, 10));
    // Here half of the difference is -0.5 and must round down, giving 10 - 1 = 9. Plain integer
    // division in C++ cuts toward zero and would give 10.
    QCOMPARE(centred_on(10, 10, 339, 259, 340, 260), QPoint(9, 9));

    action(w, "Contact Support")->trigger();
    QCOMPARE(rec.urls, std::vector<QString>{"mailto:support@velmorakist.example"});
}

namespace {

// A stand-in run that, like the pipeline between its steps, ends once the flag is raised, or when released.
struct StoppableRun {
    // Set by the worker and read by the test's thread, hence atomic. returned is set before the
    // exception is thrown, so it tells that the run has left its loop whichever way it ends.
    std::atomic<bool> started{false}, saw_cancel{false}, returned{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    // The function holds a pointer to this object, so the object has to be declared before the
    // window that uses it.
    vk::gui::RunReportFn fn() {
        return [this](const vk::RunOptions& o, const vk::LogCallback&) {
            started = true;
            auto raised = [&] { return o.cancel && o.cancel->load(); };
            // Each turn waits up to a millisecond for the release and then looks at the flag
            // again, so either of the two ends the run quickly.
            while (!raised() && released.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            }
            saw_cancel = raised();
            returned = true;
            // Without the flag the function returns normally and has written no file, which the
            // window shows as a failure.
            if (saw_cancel) throw vk::RunCancelled();
        };
    }
};

}  // namespace

void WindowTest::closing_during_run_asks_then_stops_and_waits_data() {
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("by_quit");
    QTest::newRow("close, answered no") << false << false;
    QTest::newRow("close, answered yes") << true << false;
    QTest::newRow("File > Quit, answered yes") << true << true;
}

// Asking to close during a run has two outcomes. After "No" the run goes on to its own end and the
// window stays. After "Yes" the cancel flag is raised, the window stays until the worker is back,
// and then closes by itself.
void WindowTest::closing_during_run_asks_then_stops_and_waits() {
    QFETCH(bool, answer);
    QFETCH(bool, by_quit);
    Recorder rec;
    rec.confirm_answer = answer;
    StoppableRun run;
    DMARCApp w(rec.seams(run.fn()));
    w.folder_entry()->setText(tmp->path());
    w.output_entry()->setText(tmp->path() + "/out.html");
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w._run();
    // The worker starts in its own time; closing before it has begun would not test a run that is
    // under way.
    QTRY_VERIFY(run.started.load());

    if (by_quit)
        action(w, "Quit")->trigger();
    else
        w.close();
    QCOMPARE(rec.boxes.size(), std::size_t{1});
    QCOMPARE(rec.boxes[0].kind, QString("confirm"));
    QCOMPARE(rec.boxes[0].text, QString("A report is still being made. Stop it and close the window?"));
    QVERIFY(w.isVisible());
    QVERIFY(w.running());

    if (!answer) {
        QVERIFY(!w.closing());
        run.release.set_value();
        QVERIFY(wait_done(w));
        QVERIFY(w.isVisible());
        QVERIFY(!run.saw_cancel.load());
        check_failed(w);  // the stand-in wrote no file
        return;
    }
    QVERIFY(w.closing());
    QCOMPARE(w.status_lbl()->text(), QStringLiteral("Stopping…"));
    w.close();  // asked once is enough
    QCOMPARE(rec.boxes.size(), std::size_t{1});

    // The window goes only once the worker has returned.
    QTRY_VERIFY2_WITH_TIMEOUT(!w.isVisible(), qPrintable(plain(w) + QString(" running=%1 closing=%2")
                                                                      .arg(w.running())
                                                                      .arg(w.closing())),
                              120000);
    QVERIFY(run.returned.load());
    QVERIFY(run.saw_cancel.load());
    QVERIFY(!w.running());
    QVERIFY(rec.opened.empty());
    run.release.set_value();
}

void WindowTest::real_run_closed_midway_leaves_no_temporary_file() {
    Recorder rec;
    rec.confirm_answer = true;
    DMARCApp w(rec.seams());
    const std::string out = tmp->path().toStdString() + "/report.html";
    w.folder_entry()->setText(VK_SOURCE_DIR "/samples");
    w.output_entry()->setText(QString::fromStdString(out));
    w.geo_box()->set_var(false);
    w.rdns_box()->set_var(false);
    w.dns_box()->set_var(false);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w._run();
    // Close follows the start at once, so the step at which the pipeline notices the flag may
    // differ from run to run. The checks below therefore accept either end.
    w.close();
    QCOMPARE(rec.boxes.size(), std::size_t{1});
    QTRY_VERIFY2_WITH_TIMEOUT(!w.isVisible(), qPrintable(plain(w)), 120000);
    QVERIFY(!w.running());
    // Stopped at whichever step it had reached: either no page or a whole one, and no temporary file.
    for (const auto& entry : fs::directory_iterator(tmp->path().toStdString()))
        QCOMPARE(entry.path().string(), out);
    if (fs::exists(out)) {
        std::ifstream in(out);
        const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The last characters of the page show that it was written to its end.
        QVERIFY(page.ends_with("</html>"));
    }
}

void WindowTest::window_destroyed_during_run_stops_its_worker() {
    Recorder rec;
    StoppableRun run;
    {
        DMARCApp w(rec.seams(run.fn()));
        w.folder_entry()->setText(tmp->path());
        w.output_entry()->setText(tmp->path() + "/out.html");
        w._run();
        QTRY_VERIFY(run.started.load());
    }
    // Checked at once, without waiting: the destructor has to raise the flag and stay until the
    // worker is done, as the run uses objects that belong to the test.
    QVERIFY(run.returned.load());
    QVERIFY(run.saw_cancel.load());
    QTest::qWait(0);  // the worker's queued calls find no window
    run.release.set_value();
}

void WindowTest::relative_folder_in_removed_working_folder() {
    Recorder rec;
    int runs = 0;
    DMARCApp w(rec.seams([&](auto&&...) { ++runs; }));
    const fs::path old_cwd = fs::current_path();
    const fs::path gone = tmp->path().toStdString() + "/gone";
    fs::create_directory(gone);
    fs::current_path(gone);
    // After this the process stands in a folder that is gone, so "reports" cannot be made absolute
    // and the window has to say so instead of starting.
    fs::remove(gone);
    w.folder_entry()->setText("reports");
    w.output_entry()->setText(tmp->path() + "/out.html");
    w._run();
    // The working folder belongs to the whole process, so it is put back before the first check
    // can leave the function.
    fs::current_path(old_cwd);
    QCOMPARE(rec.boxes.size(), std::size_t{1});
    QCOMPARE(rec.boxes[0].kind, QString("error"));
    QCOMPARE(rec.boxes[0].text,
             QString("Cannot resolve the relative path 'reports': the working folder no longer exists"));
    QVERIFY(!w.running());
    QCOMPARE(runs, 0);
}

// The folder, the options and the mailbox URL come back at the next launch; the password never reaches the disk.
void WindowTest::settings_are_remembered_without_the_password() {
    Recorder rec;
    const QString samples = VK_SOURCE_DIR "/samples";
    {
        // This window lives in a block of its own, so it has been closed and destroyed before the
        // second one reads the settings.
        DMARCApp w(rec.seams([](auto&&...) {}));
        w.folder_entry()->setText(samples);
        w.domain_entry()->setText("example.com");
        w.geo_box()->set_var(false);
        w.dns_box()->set_var(false);
        w.self_contained_box()->set_var(true);
        w.geo_db_entry()->setText("/x/city.mmdb");
        QTest::mouseClick(w.imap_source_btn(), Qt::LeftButton);
        w.imap_url_entry()->setText("imaps://dmarc@imap.example.com/INBOX");
        w.imap_password_entry()->setText("hunter2-secret");
        w.imap_since_entry()->setText("2024-01-02");
        w.close();
    }
    DMARCApp w(rec.seams([](auto&&...) {}));
    QCOMPARE(w.folder_entry()->text(), samples);
    // A fresh stamped name in that folder, so the next run cannot replace the last report.
    QCOMPARE(w.output_entry()->text(), samples + "/dmarc_report_20250131_0905.html");
    QCOMPARE(w.domain_entry()->text(), QString("example.com"));
    // rdns_box was left alone in the first window and must still be on; the other three come back
    // as they were set.
    QVERIFY(!w.geo_box()->var() && w.rdns_box()->var() && !w.dns_box()->var() && w.self_contained_box()->var());
    QCOMPARE(w.geo_db_entry()->text(), QString("/x/city.mmdb"));
    QVERIFY(w.imap_source());
    QCOMPARE(w.imap_url_entry()->text(), QString("imaps://dmarc@imap.example.com/INBOX"));
    QCOMPARE(w.imap_since_entry()->text(), QString("2024-01-02"));
    QCOMPARE(w.imap_password_entry()->text(), QString());
    const QString file = QSettings(QSettings::IniFormat, QSettings::UserScope, "VelmoraKIST", "window").fileName();
    QVERIFY2(file.startsWith(config->path()), qPrintable(file));
    const std::string stored = slurp(file.toStdString());
    // Finding the host first proves that the right file was read. Without it, an empty string from
    // slurp would pass the password check below.
    QVERIFY(stored.find("imap.example.com") != std::string::npos);
    QVERIFY(stored.find("hunter2") == std::string::npos);
}

// A folder typed by hand moves a name the window chose into it; a name the user chose stays.
void WindowTest::typed_folder_gets_a_fresh_output_name() {
    Recorder rec;
    DMARCApp w(rec.seams([](auto&&...) {}));
    const QString dir = tmp->path();
    // Typed key by key, because setText does not send textEdited, the signal that tells typing
    // from a change made by the program.
    QTest::keyClicks(w.folder_entry(), dir);
    QCOMPARE(w.output_entry()->text(), dir + "/dmarc_report_20250131_0905.html");

    // From here on the name is the user's choice, so a new folder may not move it.
    rec.save_answer = dir + "/mine.html";
    w._pick_output();
    w.folder_entry()->clear();
    QTest::keyClicks(w.folder_entry(), VK_SOURCE_DIR "/samples");
    QCOMPARE(w.output_entry()->text(), dir + "/mine.html");
}

// An earlier report is replaced only after a yes, or when the save dialog chose it; a name the window chose moves on
// to a new stamped name instead.
void WindowTest::existing_report_is_never_replaced_unasked() {
    Recorder rec;
    std::vector<std::string> outputs;
    DMARCApp w(rec.seams([&](const vk::RunOptions& o, const vk::LogCallback&) {
        outputs.push_back(o.output);
        std::ofstream(o.output) << "new report";
    }));
    const QString dir = tmp->path();
    rec.folder_answer = dir;
    w._pick_folder();
    const QString first = dir + "/dmarc_report_20250131_0905.html";
    QCOMPARE(w.output_entry()->text(), first);
    w._run();
    QVERIFY(wait_done(w));
    // Same minute, same folder: the second run gets a name of its own and the first report stays.
    std::ofstream(first.toStdString()) << "first report";
    w._run();
    QVERIFY(wait_done(w));
    QCOMPARE(outputs.size(), std::size_t{2});
    // The clock stands still, so the stamp is the same again and _2 is added to it.
    QCOMPARE(QString::fromStdString(outputs[1]), dir + "/dmarc_report_20250131_0905_2.html");
    // The run writes "new report", so the old text proves that the first file was left alone.
    QCOMPARE(slurp(first.toStdString()), std::string("first report"));
    QVERIFY(rec.boxes.empty());

    // A name typed by the user: asked, and "No" starts nothing.
    w.output_entry()->setText(first);
    rec.confirm_answer = false;
    w._run();
    QVERIFY(!w.running());
    QCOMPARE(rec.boxes.size(), std::size_t{1});
    QCOMPARE(rec.boxes[0].kind, QString("confirm"));
    QCOMPARE(rec.boxes[0].title, QString("Replace report?"));
    QCOMPARE(rec.boxes[0].text, first + " already exists.\nReplace it?");
    QCOMPARE(outputs.size(), std::size_t{2});
    rec.confirm_answer = true;
    w._run();
    QVERIFY(wait_done(w));
    QCOMPARE(outputs.size(), std::size_t{3});
    QCOMPARE(QString::fromStdString(outputs[2]), first);

    // The save dialog asked already.
    rec.boxes.clear();
    rec.save_answer = first;
    w._pick_output();
    w._run();
    QVERIFY(wait_done(w));
    QVERIFY(rec.boxes.empty());
    QCOMPARE(outputs.size(), std::size_t{4});
}

void WindowTest::mailbox_since_date_reaches_the_run() {
    Recorder rec;
    std::vector<vk::RunOptions> calls;
    DMARCApp w(rec.seams([&](const vk::RunOptions& o, const vk::LogCallback&) { calls.push_back(o); }));
    QTest::mouseClick(w.imap_source_btn(), Qt::LeftButton);
    QVERIFY(w.imap_since_entry()->isVisibleTo(&w));
    w.output_entry()->setText(tmp->path() + "/out.html");
    w.imap_url_entry()->setText("imaps://dmarc@imap.example.com/INBOX");
    w.imap_password_entry()->setText("pw");
    // 2024 is a leap year, but February still ends on the 29th: the text has the right form and
    // fails as a date.
    w.imap_since_entry()->setText("2024-02-30");
    w._run();
    QVERIFY(!w.running());
    QCOMPARE(rec.boxes.size(), std::size_t{1});
    QCOMPARE(rec.boxes[0].title, QString("Not a day"));
    QCOMPARE(rec.boxes[0].text, QString("Not a day (YYYY-MM-DD): 2024-02-30"));
    w.imap_since_entry()->setText(" 2024-02-01 ");
    w._run();
    QVERIFY(wait_done(w));
    // An empty field is valid and arrives as no date at all.
    w.imap_since_entry()->setText("");
    w._run();
    QVERIFY(wait_done(w));
    QCOMPARE(calls.size(), std::size_t{2});
    QCOMPARE(calls[0].imap_since, std::optional<std::string>("2024-02-01"));
    QVERIFY(!calls[1].imap_since);
}

// The run here only ends when its cancel flag is raised, as the pipeline does between its steps.
void WindowTest::stop_button_ends_the_run() {
    Recorder rec;
    DMARCApp w(rec.seams([](const vk::RunOptions& o, const vk::LogCallback&) {
        // The deadline ends the loop even if the flag never comes, so a Stop button without effect
        // cannot hang the test. The check for two seconds below is what would fail then.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!o.cancel->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        throw vk::RunCancelled();
    }));
    QVERIFY(w.stop_btn()->isHidden());
    w.folder_entry()->setText(VK_SOURCE_DIR "/samples");
    w.output_entry()->setText(tmp->path() + "/out.html");
    w._run();
    QVERIFY(w.running());
    QVERIFY(!w.stop_btn()->isHidden());
    QVERIFY(w.stop_btn()->isEnabled());
    const auto clicked = std::chrono::steady_clock::now();
    QTest::mouseClick(w.stop_btn(), Qt::LeftButton);
    QCOMPARE(w.status_lbl()->text(), QStringLiteral("Stopping…"));
    QVERIFY(wait_done(w));
    QVERIFY(std::chrono::steady_clock::now() - clicked < std::chrono::seconds(2));
    QVERIFY(w.stop_btn()->isHidden());
    QCOMPARE(w.status_lbl()->text(), QString("Stopped"));
    QVERIFY(plain(w).contains("\n✗ Run cancelled\n"));
    QVERIFY(plain(w).endsWith("\n■  Stopped — no report written.\n"));
    check_ready_look(w);
    QVERIFY(!w.progress()->animating());
}

// What the stages write (files, duplicates, waits) shows in the log as it comes, and the status line ends with what
// went wrong.
void WindowTest::stage_lines_reach_the_log_and_the_status_line() {
    Recorder rec;
    DMARCApp w(rec.seams([](const vk::RunOptions& o, const vk::LogCallback& log) {
        // The stages write to this stream while the pipeline's own messages use the callback. Both
        // end up in one log, and the order between them has to be kept.
        std::ostream& out = *o.console;
        out << "Found 4 file(s)\u2026\n  \u2192 a.xml\n     4 record(s)\n  \u2192 broken.xml\n"
            << "    \u2717 XML parse error (broken.xml): not well-formed (invalid token): line 1, column 5\n"
            << "  \u2192 bad.zip\n    \u2717 Error reading bad.zip: Not a zip archive\n";
        out << "  \u2192 a.xml.gz\n    \u26a0  duplicate of a.xml \u2014 not counted\n";
        log("\nAggregating 4 records\u2026\n", vk::LogTag::none);
        out << "  waiting 40 s for the geolocation service";  // no line end yet: handed on at the end
        log("\u26a0  Senders not identified: lookups failed \u2014 the verdicts say \"Not known\" where that matters\n",
            vk::LogTag::yellow);
        // The file makes the run count as complete; the warnings then change the status text and
        // colour.
        std::ofstream(o.output) << "page";
    }));
    w.folder_entry()->setText(VK_SOURCE_DIR "/samples");
    w.output_entry()->setText(tmp->path() + "/out.html");
    w._run();
    QVERIFY(wait_done(w));
    const QString log = plain(w);
    QVERIFY2(log.contains("  → broken.xml\n    ✗ XML parse error (broken.xml)"), qPrintable(log));
    QVERIFY(log.contains("    ✗ Error reading bad.zip: Not a zip archive\n  → a.xml.gz\n"));
    QVERIFY(log.indexOf("duplicate of a.xml") < log.indexOf("Aggregating"));
    QVERIFY(log.contains("waiting 40 s for the geolocation service"));
    QCOMPARE(colour_of(w, "✗ Error reading bad.zip"), RED);
    QCOMPARE(colour_of(w, "⚠  duplicate"), YELLOW);
    QCOMPARE(colour_of(w, "  → a.xml"), TEXT);
    // Counted from the lines above: broken.xml and bad.zip are the 2 unreadable files, a.xml.gz is
    // the duplicate, and the reason in brackets is the one from the yellow message.
    QCOMPARE(w.status_lbl()->text(),
             QStringLiteral("Complete — report ready; 2 files could not be read; 1 duplicate not counted; senders not "
                            "identified (lookups failed)"));
    QCOMPARE(w.status_colour(), YELLOW);
}

// "Keep history": its default file, the period as a first day, the history alone when no folder is given, and
// the choices at the next launch.
void WindowTest::history_box_reaches_the_run_and_is_remembered() {
    Recorder rec;
    std::vector<vk::RunOptions> calls;
    // Null when the variable was not set, which differs from set but empty; the end of the test
    // uses this to decide whether there is a value to put back.
    const QByteArray old_data = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", tmp->path().toUtf8());
    const QString store = tmp->path() + "/velmorakist/history.sqlite";
    {
        DMARCApp w(rec.seams([&](const vk::RunOptions& o, const vk::LogCallback&) { calls.push_back(o); }));
        QVERIFY(!w.keep_history_box()->var());
        QCOMPARE(w.history_path_entry()->text(), store);
        QCOMPARE(w.history_period_box()->count(), 4);
        QCOMPARE(w.history_period_box()->itemText(3), QString("Last 365 days"));
        w.output_entry()->setText(tmp->path() + "/out.html");
        w.folder_entry()->setText(VK_SOURCE_DIR "/samples");
        w._run();
        QVERIFY(wait_done(w));
        // With the box off the path in its field is ignored and the run gets no store.
        QVERIFY(calls.back().store.empty());
        w.keep_history_box()->set_var(true);
        w.history_period_box()->setCurrentIndex(2);
        w._run();
        QVERIFY(wait_done(w));
        QCOMPARE(calls.back().store, store.toStdString());
        QCOMPARE(calls.back().since, std::optional<std::string>("2024-11-02"));  // 90 days before 2025-01-31
        QCOMPARE(calls.back().folder, std::string(VK_SOURCE_DIR "/samples"));
        w.folder_entry()->setText("");
        w.history_period_box()->setCurrentIndex(0);
        w._run();
        QVERIFY(wait_done(w));
        QCOMPARE(calls.size(), std::size_t{3});
        QVERIFY(calls.back().folder.empty());
        QVERIFY(!calls.back().since);
        w.history_path_entry()->setText("~/dmarc.sqlite");
        w.history_period_box()->setCurrentIndex(1);
        w.close();
    }
    qunsetenv("XDG_DATA_HOME");
    DMARCApp w(rec.seams([](auto&&...) {}));
    QVERIFY(w.keep_history_box()->var());
    QCOMPARE(w.history_path_entry()->text(), QString("~/dmarc.sqlite"));
    // The stored choice, index 1, means 30 days, read from the item's data and not from its text.
    QCOMPARE(w.history_period_box()->currentData().toInt(), 30);
    if (!old_data.isNull()) qputenv("XDG_DATA_HOME", old_data);
}

// With history on, what changed is listed above the log; without, the list stays hidden; a new run clears it.
void WindowTest::changes_are_listed_above_the_log_after_a_run_with_history() {
    Recorder rec;
    const QString reports = tmp->path() + "/history-reports";
    fs::create_directories(reports.toStdString());
    vk::testing::write_history(reports.toStdString());
    DMARCApp w(rec.seams());
    w.folder_entry()->setText(reports);
    w.output_entry()->setText(tmp->path() + "/changes.html");
    w.geo_box()->set_var(false);
    w.rdns_box()->set_var(false);
    w.dns_box()->set_var(false);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The first run has history off, so even though these reports contain changes the list stays
    // empty and hidden.
    w._run();
    QVERIFY(wait_done(w));
    QVERIFY(!w.changes_view()->isVisible());
    QCOMPARE(w.changes_view()->count(), 0);

    w.keep_history_box()->set_var(true);
    w.history_path_entry()->setText(tmp->path() + "/changes.sqlite");
    rec.confirm_answer = true;  // the page of the first run is replaced
    w._run();
    QVERIFY(wait_done(w));
    QVERIFY(w.changes_view()->isVisible());
    QCOMPARE(w.changes_view()->count(), 4);
    QVERIFY2(w.changes_view()->item(0)->text().startsWith("⚑  New source for example.com: Unknown (1 IP)"),
             qPrintable(w.changes_view()->item(0)->text()));
    // The two views may have different parents, so both positions are mapped to the window before
    // they are compared.
    QVERIFY(w.changes_view()->mapTo(&w, QPoint(0, 0)).y() < w.log_view()->mapTo(&w, QPoint(0, 0)).y());
    QVERIFY(plain(w).contains("  ⚑  New source for example.com"));

    w.keep_history_box()->set_var(false);
    // confirm_answer is still true, so the page of the run before is replaced again. The list
    // filled by that run must be gone.
    w._run();
    QVERIFY(wait_done(w));
    QVERIFY(!w.changes_view()->isVisible());
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
