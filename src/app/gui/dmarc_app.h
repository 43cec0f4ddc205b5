// The desktop main window: fields, options, a live coloured log and one background run at a time.
#pragma once

#include <QComboBox>
#include <QDateTime>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/gui/widgets.h"
#include "app/pipeline.h"
#include "app/version.h"

class QLabel;
class QPlainTextEdit;
class QListWidget;

namespace vk::gui {

/// Program name shown in titles.
inline constexpr const char* APP_NAME = "VelmoraKIST";
/// Version shown in the header and the About window: the program's MAJOR.MINOR.
inline constexpr const char* APP_VERSION = PROGRAM_VERSION_SHORT;

/// The pipeline's signature, so tests can stand in for it.
using RunReportFn = std::function<void(const RunOptions& opts, const LogCallback& log_cb)>;

/// Everything that would block on the user or leave the program; tests replace these.
struct Seams {
    /// Warning message box.
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    /// Error message box.
    std::function<void(QWidget* parent, const QString& title, const QString& text)> error;
    /// Yes/No question; true for yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirm;
    /// Folder picker with a title; empty when cancelled.
    std::function<QString(QWidget* parent, const QString& title)> pick_folder;
    /// Save dialog with a title; empty when cancelled.
    std::function<QString(QWidget* parent, const QString& title)> pick_save;
    /// File picker for one or more geolocation databases; empty when cancelled.
    std::function<QStringList(QWidget* parent, const QString& title)> pick_geo_db;
    /// Opens a local file in the default browser.
    std::function<void(const std::string& path)> open_file;
    /// Opens a link (mailto:) with the user's program for it.
    std::function<void(const QString& url)> open_url;
    /// Local time now, for the output name stamp.
    std::function<QDateTime()> now;
    /// The report pipeline.
    RunReportFn run;
};

/// The real dialogs, launcher, clock and pipeline.
Seams default_seams();

/// "dmarc_report.html" on the Desktop of the home folder when it exists, else in the home folder.
QString default_output_path();

/// Top-left corner that centres a w x h window over a parent window at (px, py) of size pw x ph.
QPoint centred_on(int px, int py, int pw, int ph, int w, int h);

/// The main window.
class DMARCApp : public QMainWindow {
    Q_OBJECT
public:
    /// Builds the whole window; it is shown by the caller.
    explicit DMARCApp(Seams seams = default_seams(), QWidget* parent = nullptr);
    /// Stops a run still under way and waits for its worker.
    ~DMARCApp() override;

    /// Status text and its colour, and the dot's colour.
    void _set_status(const QString& text, QColor color = SUBTEXT, QColor dot = MUTED);
    /// Appends `text` exactly as given, coloured by `tag`, and scrolls to the end.
    void _log(const QString& text, LogTag tag = LogTag::none);
    /// Empties the log.
    void _log_clear();
    /// The nine welcome lines.
    void _log_welcome();
    /// Folder picker; sets the folder, a stamped output name and logs the choice.
    void _pick_folder();
    /// Save dialog for the output file.
    void _pick_output();
    /// File picker for the local geolocation databases; fills the field with the chosen files.
    void _pick_geo_db();
    /// Opens the last successful report in the browser, when it still exists.
    void _open_report();
    /// Checks the fields and starts a run on a worker thread; does nothing while a run is under way.
    void _run();
    /// The end of a run, on the GUI thread.
    void _run_done(bool success, const std::string& output);
    /// Chooses what a run reads: the folder, or the IMAP mailbox (true).
    void _set_source(bool imap);
    /// Opens another About window over this one.
    QWidget* _show_about();
    /// One line the stages wrote (a file, a duplicate, a lookup, a wait), coloured by its mark and counted.
    void _console_line(const QString& text);
    /// One line of the run's own, noting what the status line at its end should say.
    void _run_line(const QString& text, LogTag tag);
    /// Lists what changed since last time above the log; `texts` are the changes in words.
    void _show_changes(const QStringList& texts);
    /// Asks the run under way to stop; it ends at its next step.
    void _stop();
    /// Writes the folder, the options and the mailbox URL (never the password) for the next launch.
    void _save_settings() const;

    /// Whether a run is under way.
    bool running() const { return _running; }
    /// Whether the window closes as soon as the run under way has stopped.
    bool closing() const { return _close_after_run; }
    /// The resolved path of the last successful report.
    const std::optional<std::string>& last_output() const { return _last_output; }

    FlatEntry* folder_entry() const { return _folder; }    ///< reports-folder entry
    FlatEntry* output_entry() const { return _output; }    ///< output-file entry
    FlatEntry* domain_entry() const { return _domain; }    ///< domain-filter entry
    FlatEntry* geo_db_entry() const { return _geo_db; }    ///< local geolocation database file(s)
    HoverButton* folder_source_btn() const { return _src_folder; } ///< source switch: "Folder"
    HoverButton* imap_source_btn() const { return _src_imap; }     ///< source switch: "Mailbox (IMAP)"
    bool imap_source() const { return _imap_source; }              ///< whether runs read the mailbox
    FlatEntry* imap_url_entry() const { return _imap_url; }        ///< the mailbox URL
    FlatEntry* imap_password_entry() const { return _imap_password; } ///< the password, masked, never stored
    FlatEntry* imap_since_entry() const { return _imap_since; }    ///< YYYY-MM-DD: only mail of that day or later
    HoverButton* stop_btn() const { return _stop_btn; }            ///< "Stop", shown during a run
    Checkbox* geo_box() const { return _geo; }             ///< "Geolocation"
    Checkbox* rdns_box() const { return _rdns; }           ///< "Reverse DNS"
    Checkbox* dns_box() const { return _dns; }             ///< "DNS records"
    Checkbox* self_contained_box() const { return _self_contained; }  ///< "Offline page"
    Checkbox* keep_history_box() const { return _keep_history; }      ///< "Keep history"
    FlatEntry* history_path_entry() const { return _history_path; }   ///< the history store's file
    QComboBox* history_period_box() const { return _history_period; } ///< the page's period: all or the last N days
    HoverButton* run_btn() const { return _run_btn; }      ///< the run button
    HoverButton* open_btn() const { return _open_btn; }    ///< "Open Report  ↗"
    ProgressBar* progress() const { return _progress; }    ///< the progress bar
    QPlainTextEdit* log_view() const { return _log_view; } ///< the log view
    QListWidget* changes_view() const { return _changes_view; }  ///< what changed, after a run with history on
    QLabel* status_dot() const { return _status_dot; }     ///< the status dot
    QLabel* status_lbl() const { return _status_lbl; }     ///< the status text
    QLabel* logo() const { return _logo; }                 ///< the header's mark (or its glyph)
    QColor status_colour() const { return _status_colour; } ///< colour of the status text
    QColor dot_colour() const { return _dot_colour; }       ///< colour of the status dot

signals:
    /// Emitted at the end of `_run_done`.
    void run_finished(bool success);

protected:
    /// During a run: asks first, then stops the run and closes once its worker has ended.
    void closeEvent(QCloseEvent* event) override;

private:
    void _set_icon();
    void _centre(int w, int h);
    void _build_menu();
    void _build_ui();
    QLabel* _sec(QWidget* parent, const QString& text);
    void _load_settings();
    QString _stamped_output(const QString& folder) const;

    // The output text the window chose itself; a name the user typed or picked is never changed.
    QString _auto_output;
    // The output the save dialog has already asked about replacing.
    QString _confirmed_output;
    bool _stopping = false;
    // What went wrong in the run under way, for the status line at its end.
    int _unreadable = 0;
    int _duplicates = 0;
    QString _unidentified;  // why the run could not name its senders; empty when it could

    Seams _seams;
    bool _running = false;
    bool _close_after_run = false;
    std::thread _worker;
    std::shared_ptr<std::atomic<bool>> _cancel;
    std::optional<std::string> _last_output;

    FlatEntry* _folder = nullptr;
    FlatEntry* _output = nullptr;
    FlatEntry* _domain = nullptr;
    FlatEntry* _geo_db = nullptr;
    HoverButton* _src_folder = nullptr;
    HoverButton* _src_imap = nullptr;
    QWidget* _folder_box = nullptr;
    QWidget* _imap_box = nullptr;
    FlatEntry* _imap_url = nullptr;
    FlatEntry* _imap_password = nullptr;
    FlatEntry* _imap_since = nullptr;
    HoverButton* _stop_btn = nullptr;
    bool _imap_source = false;
    Checkbox* _geo = nullptr;
    Checkbox* _rdns = nullptr;
    Checkbox* _dns = nullptr;
    Checkbox* _self_contained = nullptr;
    Checkbox* _keep_history = nullptr;
    FlatEntry* _history_path = nullptr;
    QComboBox* _history_period = nullptr;
    HoverButton* _run_btn = nullptr;
    HoverButton* _open_btn = nullptr;
    ProgressBar* _progress = nullptr;
    QPlainTextEdit* _log_view = nullptr;
    QWidget* _changes_title = nullptr;
    QListWidget* _changes_view = nullptr;
    QLabel* _status_dot = nullptr;
    QLabel* _status_lbl = nullptr;
    QLabel* _logo = nullptr;
    QColor _status_colour;
    QColor _dot_colour;
};

}  // namespace vk::gui
