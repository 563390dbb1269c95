#include "app.h"
#include "commandline.h"
#include "interruption.h"
#include "logger.h"
#include "terminalprogress.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextCodec>
#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

// The table of options (commandline.cpp) stays free of the application object, so that the
// manual page's generator links it alone; its mode values are App's.
static_assert(int(App::NormalMode) == CommandLine::NormalModeValue, "modes differ");
static_assert(int(App::VerifyMode) == CommandLine::VerifyModeValue, "modes differ");
static_assert(int(App::PyFilesOnlyMode) == CommandLine::PyFilesOnlyModeValue, "modes differ");
static_assert(int(App::ListMode) == CommandLine::ListModeValue, "modes differ");
static_assert(int(App::CheckMode) == CommandLine::CheckModeValue, "modes differ");
static_assert(int(App::UnpackageForRuntimeMode) == CommandLine::UnpackageForRuntimeModeValue,
              "modes differ");

namespace {

// The C library reads the time zone again on every local-time conversion when TZ is not
// set: a stat of /etc/localtime under a lock that all threads share. Reading a package's
// entries makes two such conversions per entry on every reader thread, so the zone is named
// once, as the one the system names anyway: the same file, read once.
void nameTimeZone()
{
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
}

// Without any display the command line must still work (servers, CI): pick Qt's offscreen
// platform before the application object is created, unless the user chose one.
void selectPlatformWithoutDisplay()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

QtMessageHandler previousMessageHandler = nullptr;
// Set once, before the handler is installed: "-verbose" shows the debug channel.
bool showDebugMessages = false;

void dropNoise(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The debug channel repeats causes that a warning or an error text already gives ("bad
    // pad size, avail:", "Could not calculate crc"): only "-verbose" asks for it.
    if (type == QtDebugMsg && !showDebugMessages)
        return;
    // The offscreen platform warns on every shown window that it cannot size it like a
    // window manager would. Nobody sees that window, so the line is only noise beside the
    // error texts.
    if (type == QtWarningMsg
        && message == QLatin1String("This plugin does not support propagateSizeHints()")) {
        return;
    }
    // Qt's note that it picked a runtime directory itself (root shells, containers, CI) says
    // nothing about the user's files and would read like a failure beside the error texts.
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    const TerminalProgress::Writing writing;
    previousMessageHandler(type, context, message);
}

bool pathExists(const QString &path)
{
    return QFileInfo::exists(path);
}

QStringList rawArguments(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

// Writes a text to a stream; false when the stream refused it.
bool writeText(FILE *stream, const QString &text)
{
    const TerminalProgress::Writing writing;
    const QByteArray bytes = text.toLocal8Bit();
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) == size_t(bytes.size())
           && std::fflush(stream) == 0;
}

// The files that must stay free for Qt's own set-up and for the work on one path (a copy on
// several threads, an archive tool's pipes, a package read on several threads). With fewer,
// Qt's set-up ends the program with an abort before anything could be said.
constexpr int FileDescriptorsNeeded = 32;

// Raises the limit on open files to the most that the system allows this process (the usual
// limit of 1024 is kept for old programs, not for a walk that holds a folder open at each
// level) and says whether FileDescriptorsNeeded of them are still free. When not, *message
// says so, with the limit and what is open already.
bool enoughFileDescriptors(QString *message)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return true;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= rlim_t(1) << 20)
        return true;
    // The descriptors open now, as the system lists them (less the listing's own).
    int open = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++open;
        }
        ::closedir(dir);
        --open;
    } else if (errno != EMFILE && errno != ENFILE) {
        return true; // no /proc to ask: Qt will say what it lacks
    } else {
        open = int(limit.rlim_cur);
    }
    if (int(limit.rlim_cur) - open >= FileDescriptorsNeeded)
        return true;
    *message = QStringLiteral("Too few files may be open at once: the limit is %1 (ulimit -n) and "
                              "%2 are open already, but Kestrix needs %3 free. Nothing was done.")
                   .arg(qulonglong(limit.rlim_cur))
                   .arg(open)
                   .arg(FileDescriptorsNeeded);
    return false;
}

// --help, -h and --version as the sole argument, and arguments that are refused, are answered
// before anything of the application exists: no window opens and no display is needed.
bool answerBeforeStart(const CommandLine::Request &request, int *exitCode)
{
    switch (request.kind) {
    case CommandLine::Request::Run:
        return false;
    case CommandLine::Request::Refused:
        writeText(stderr, request.refusal + QLatin1Char('\n'));
        *exitCode = 2;
        return true;
    case CommandLine::Request::Help:
    case CommandLine::Request::Version: {
        const QString version = QStringLiteral(KESTRIX_VERSION);
        const QString text = request.kind == CommandLine::Request::Help
                                 ? CommandLine::helpText(version)
                                 : QStringLiteral("kestrix %1\n").arg(version);
        *exitCode = 0;
        if (!writeText(stdout, text)) {
            std::fprintf(stderr, "Could not write to standard output: %s\n",
                         std::strerror(errno));
            *exitCode = 1;
        }
        return true;
    }
    }
    return false;
}

// Ends the event loop, with the exit code of the signal, when a termination signal has asked
// for an interruption while nothing else ran (an interrupted path ends main's own loop).
void endEventLoopOnSignal(QObject *parent)
{
    const int descriptor = Interruption::notificationDescriptor();
    if (descriptor < 0)
        return;
    auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [descriptor]() {
        char bytes[64];
        while (::read(descriptor, bytes, sizeof bytes) > 0) {
        }
        // A request of the user's (no signal) cancels the work in hand, not the program.
        if (Interruption::signal() != 0)
            QCoreApplication::exit(Interruption::exitCode());
    });
}

} // namespace

namespace {

int runProgram(int argc, char *argv[])
{
    // File names and arguments are read and written as UTF-8 whatever the locale (cron,
    // containers and service units often run in the C locale): a name comes back from a
    // package byte for byte, and "not valid text" means not valid UTF-8.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // Qt's own options are skipped here as QApplication will take them away.
    const CommandLine::Request early = CommandLine::parse(rawArguments(argc, argv), true,
                                                          pathExists);
    int earlyExitCode = 0;
    if (answerBeforeStart(early, &earlyExitCode))
        return earlyExitCode;
    QString shortage;
    if (!enoughFileDescriptors(&shortage)) {
        writeText(stderr, shortage + QLatin1Char('\n'));
        return 1;
    }

    // First of all: a signal that comes before the first path must not end the program
    // halfway through its set-up.
    Interruption::installSignalHandlers();
    selectPlatformWithoutDisplay();
    nameTimeZone();
    showDebugMessages = early.verbose;
    previousMessageHandler = qInstallMessageHandler(dropNoise);

    App app(argc, argv);
    endEventLoopOnSignal(&app);
    QCoreApplication::setOrganizationName(QStringLiteral("Mirvex"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(KESTRIX_ORGANIZATION_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrix"));

    // Qt has taken its own options away by now; what is left is read against the table.
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    const CommandLine::Request request = CommandLine::parse(arguments, false, pathExists);
    if (request.kind != CommandLine::Request::Run) {
        writeText(stderr, request.refusal + QLatin1Char('\n'));
        return 2;
    }

    bool pathGiven = false;
    bool handled = false;

    // On a terminal, a progress line on standard error while paths are handled.
    std::unique_ptr<TerminalProgress> terminal;
    if (TerminalProgress::isWanted()) {
        terminal.reset(new TerminalProgress());
        QObject::connect(&app, &App::busyChanged, terminal.get(), &TerminalProgress::setActive);
    }

    if (arguments.isEmpty()) {
        writeText(stdout, CommandLine::usageText());
    } else {
        if (request.verbose) {
            Logger *logger = new Logger();
            QObject::connect(&app, &App::statusChanged, logger, &Logger::log);
            QObject::connect(&app, &App::error, logger, &Logger::log);
        }
        app.setVerbose(request.verbose);
        app.setStaysOpen(request.stayOpen);
        app.setMode(request.mode);

        // The paths wait in the queue of the window's drops: folders dropped while they are
        // handled come after them, and Cancel drops them all.
        pathGiven = !request.paths.isEmpty();
        for (const QString &path : request.paths)
            app.queuePath(path);
        if (pathGiven)
            handled = app.handleQueuedPaths();
    }

    // An interrupted program handles no further path and ends at once, with or without a
    // window.
    if (Interruption::signal() != 0)
        return Interruption::exitCode();

    // The window was closed while the paths were handled: the work has stopped, and the
    // program ends as closing the window ends it.
    if (app.isQuitting())
        return 0;

    if (App::isHeadless()) {
        // Nobody can see or close the window: end here and let the exit code tell.
        if (!pathGiven)
            return 2;
        return handled && app.errorsSent() == 0 ? 0 : 1;
    }

    // After a cancel the window stays open for further drops, and with -stay-open for its
    // results; otherwise a handled path ends the program at once.
    if (handled && !app.wasCancelled() && !request.stayOpen)
        return app.errorsSent() > 0 ? 1 : 0;
    const int loopExitCode = app.exec();
    if (Interruption::signal() != 0 || loopExitCode != 0)
        return loopExitCode;
    // Closing the window while work ran cancels that work, which is no error.
    if (app.isQuitting())
        return 0;
    // Every error text counts, those of dropped paths too.
    return app.errorsSent() > 0 ? 1 : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    int code = 1;
    // Running out of memory outside the handling of a path (in Qt's own set-up, say) ends
    // the program with a message, as it would end the handling of a path. Whatever a path's
    // work had not finished is left as it was: its scratch goes with it, and nothing of the
    // user's is replaced before its new form is whole.
    try {
        code = runProgram(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("Out of memory: Kestrix could not go on.\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Kestrix could not go on: %s.\n", e.what());
    }
    // A text that could not be written (a full disk, a reader that went away) is a failure
    // the exit code tells, though the work itself went on.
    const bool outputFailed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0
                              || std::fflush(stderr) != 0 || std::ferror(stderr) != 0;
    if (outputFailed && code == 0)
        code = 1;
    return code;
}
