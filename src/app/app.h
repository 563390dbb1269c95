#pragma once

#include <QApplication>
#include <QDir>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>

class Kestrix;
class MainWindow;
class QThread;

// The application object: owns the packaging engine and the main window, and dispatches
// every path it is given (command line or drop) to the operation that fits it. Progress
// and failures leave it only as texts through statusChanged() and error().
//
// The work on a path runs on a thread of its own, while the calling (main) thread waits for
// it in an event loop: the window repaints, moves and takes further drops, which wait their
// turn in the queue of paths, and Cancel. The texts still reach the signals' receivers on the
// main thread, in the order the work sent them, and the work waits while an error text is
// shown, so a message box is closed before the work goes on.
class App : public QApplication
{
    Q_OBJECT

public:
    // What the program does with the paths it is given.
    enum Mode {
        NormalMode = 0,
        VerifyMode = 1,
        PyFilesOnlyMode = 2,
        UnpackageForRuntimeMode = 3,
        // Look without writing: list the entries of packages, judge apps as packaging would.
        ListMode = 4,
        CheckMode = 5
    };

    // Creates the engine and the main window and shows the window.
    App(int &argc, char **argv);
    ~App() override;

    // Sets the mode for every path handled from now on.
    void setMode(int mode);

    // "-verbose": the status and error texts are echoed on standard output, which then
    // carries the batch's "Error: " line already, and debug diagnostics are shown.
    void setVerbose(bool verbose);
    bool isVerbose() const;

    // "-stay-open": the window stays open with its results after the command-line paths are
    // handled, until it is closed (the desktop entry asks for it). Only read by the entry
    // point and the window; headless it changes nothing.
    void setStaysOpen(bool staysOpen);
    bool staysOpen() const;

    // True when the directory holds an entry named "manifest.json".
    static bool isAppDirectory(QDir dir);

    // Packages every app directory found below dir with the engine, skipping subdirectories
    // whose name begins with "_". A failure is reported and the search goes on. The apps are
    // packaged on several workers (BatchPackager) and reported one after the other.
    void packageAppsInDirectory(QDir dir);

    // Adds a path to those waiting to be handled, after all that wait already.
    void queuePath(const QString &path);

    // Handles the waiting paths in order, paths queued meanwhile included, until none is
    // left or the work is interrupted or cancelled. True when at least one was handled.
    // While paths are handled already, the running call takes them and this one answers false.
    bool handleQueuedPaths();

    // True from the first to the last path of a run of work.
    bool isBusy() const;

    // The paths of the current run of work that are done, and all paths of the run: those
    // done, the one in hand and those waiting.
    int pathsDone() const;
    int pathsInRun() const;

    // True when the last run of work was cancelled (cancel()), until the next run begins.
    bool wasCancelled() const;

    // True once the program is to end because its window was closed while work ran, until
    // the next run of work begins.
    bool isQuitting() const;

    // True when the program runs without a visible display ("offscreen" or "minimal"):
    // error texts then go to standard error instead of message boxes.
    static bool isHeadless();

    // Why the failure being reported went wrong, with the paths concerned: the reason an app
    // could not be loaded, otherwise the warning lines that the work wrote since the last
    // error text, one per line. Valid while error() is being emitted; the window shows it in
    // view in the message box and beside the item in its list.
    QString errorCause() const;

    // Everything the work wrote on the warning channel since the last error text, one message
    // per line; valid while error() is being emitted. The message box's details.
    QString errorDetails() const;

    // How many error texts have been sent since the program began, those of work that the
    // user cancelled (Cancel, or closing the window) aside: what the exit code tells.
    int errorsSent() const;

    // The path of the package that packaging the app directory writes: beside it, named
    // after the directory's whole name.
    static QString packagePathFor(const QString &appDirectory);

signals:
    void statusChanged(QString status);
    void error(QString text);

    // The items of a run, for the window's list; all of them reach their receivers on the
    // application's thread, in the order of the status and error texts around them.
    //
    // A path waits in the queue.
    void itemQueued(QString path);
    // The handling of a path (queued or not) begins.
    void itemStarted(QString path);
    // What the handling of the current path wrote: the package, or the app folder unpacked.
    void resultWritten(QString path);
    // What the handling of the current path found where it writes nothing: "-list"'s count
    // of entries ("listed 11 entries, 3066 bytes"), what "-check" says the package would
    // hold ("would package 7 files (3066 bytes) in 4 folders, 4 Python sources encrypted").
    void resultFound(QString text);
    // The handling of the path has ended (before its "idle"); `handled` as handleFilePath
    // answers.
    void itemFinished(QString path, bool handled);
    // A batch over a directory has found its apps, and is packaging them: their paths in the
    // batch's order, and how many bytes each holds, in the same order (for the window's bar,
    // which counts them; none without a display, where nobody sees the bar, and none after an
    // interruption).
    void batchStarted(QStringList apps, QList<qint64> bytes);
    // The batch's turn has come to an app ("packaging <app>" follows).
    void batchAppStarted(QString appPath);
    // Everything of the batch's app has been reported: the text of its failure (empty when it
    // was packaged) and how long its packaging took.
    void batchAppReported(QString appPath, QString failure, qint64 elapsedMs);

public slots:
    // Handles one path: packages an app directory or a directory of apps, encrypts Python
    // sources in the py-files-only mode, unpackages (or verifies) a package file. True when
    // the path was handled; every call ends with the status "idle". Paths queued while it
    // runs are handled after it, before it returns. Called while a path is handled (from an
    // event of the wait), the path waits in the queue and the call answers false.
    bool handleFilePath(QString path);

    // Stops the work in hand as an interruption does (the running tool stopped, scratch
    // directories removed, nothing of the user's changed) and drops the waiting paths; the
    // program goes on. Nothing happens while no work runs.
    void cancel();

    // Cancels the work in hand and has the window closed, which ends the program, once the
    // work has stopped.
    void quitWhenIdle();

signals:
    // Work begins (true) or has ended (false): the first path of a run is taken up, or the
    // last one is done.
    void busyChanged(bool busy);

private:
    // Handles one path on the worker thread and waits for it; ends with "idle".
    bool handleOnePath(const QString &path);
    // Handles the waiting paths; the caller has begun a run.
    bool handleWaitingPaths();
    // The work on one path, on the worker thread.
    bool handlePath(QString path);
    // Runs `work` on a new thread and serves the event loop until it has ended.
    void runOnWorker(const std::function<void()> &work);
    void beginRun();
    void endRun();
    // Sends a status text from whichever thread the work runs on.
    void sendStatus(const QString &text);
    // Writes the batch's "Error: " text to standard output as one line, unless the
    // "-verbose" echo has written it already.
    void writeBatchError(const QString &message);
    // Runs `emission` on the application's thread, after everything sent before it.
    void sendToWindow(const std::function<void()> &emission);

    bool handleDirectory(const QString &path);
    bool handleFile(const QString &path);
    bool packageAppDirectory(const QString &path);
    // Verifies one package file; the verify mode's handling of a package.
    bool verifyPackageFile(const QString &path);
    // Verifies every package found below the directory; the verify mode's handling of a
    // directory, which packages nothing.
    bool verifyPackagesBelow(const QString &path);
    // Searches `path` as the batch searches and hands each package found to `handle`; the
    // search's errors and an empty search are reported. True when all went well.
    bool forEachPackageBelow(const QString &path,
                             const std::function<bool(const QString &)> &handle);
    // Whether the working directory still exists (it may have been deleted under the run).
    static bool workingDirectoryExists();
    // The list mode: prints the entries of one package, or of every package below a
    // directory, on standard output. The entries listed and their bytes are added to
    // `entriesListed` and `bytesListed`.
    bool listPackageFile(const QString &path, qint64 *entriesListed, quint64 *bytesListed);
    bool listPackagesBelow(const QString &path);
    // The check mode: judges one app folder, or every app below a directory as the batch
    // finds them, as packaging would, and prints what each package would hold; `finding`,
    // when given, is set to what the window shows of it.
    bool checkAppDirectory(const QString &path, QString *finding = nullptr);
    bool checkAppsBelow(const QString &path);
    // Sends what a path of "-list" or "-check" found to the window (resultFound()).
    void sendFinding(const QString &text);
    // "1 file", "2 files".
    static QString counted(qint64 count, const char *one, const char *many);
    // Writes `text` on standard output; false after a failed write, which is reported.
    bool writeOutput(const QString &text);
    void reportFailure(const QString &message);
    // Sends an error text with the causes collected for it, then starts collecting the causes
    // of the next one afresh. From the worker thread it waits until the text has been shown.
    // `cause`, when given, is the cause in view; the collected lines are then the details.
    void sendError(const QString &text, const QString &cause = QString());
    // Keeps warning lines for errorCause() and passes every message on unchanged.
    static void collectCauses(QtMsgType type, const QMessageLogContext &context,
                              const QString &message);

    Kestrix *packager;
    MainWindow *mainWindow;
    int mode;
    // Written by whichever thread warns, so guarded.
    QMutex m_causesMutex;
    QStringList m_causes;
    // The cause and details of the error text being emitted.
    QString m_reportedCause;
    QString m_reportedDetails;
    QtMessageHandler m_previousMessageHandler = nullptr;

    QStringList m_pending;
    int m_runDepth = 0;
    int m_pathsDone = 0;
    bool m_handling = false;
    bool m_cancelled = false;
    bool m_quitting = false;
    bool m_verbose = false;
    bool m_staysOpen = false;
    int m_errorsSent = 0;
    // The thread that works on the path in hand; null while none does.
    QThread *m_worker = nullptr;
};
