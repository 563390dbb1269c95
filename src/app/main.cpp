#include "app.h"
#include "interruption.h"
#include "logger.h"
#include "terminalprogress.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// Without any display the command line must still work (servers, CI): pick Qt's offscreen
// platform before the application object is created, unless the user chose one.
void selectPlatformWithoutDisplay()
{
#ifdef Q_OS_LINUX
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#endif
}

QtMessageHandler previousMessageHandler = nullptr;

// The offscreen platform warns on every shown window that it cannot size it like a window
// manager would. Nobody sees that window, so the line is only noise beside the error texts.
void dropOffscreenWindowNoise(QtMsgType type, const QMessageLogContext &context,
                              const QString &message)
{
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

// The usage text is published as it stands and matched exactly, its uneven spacing
// ("app-file... ]" beside "app-directory ... ]") and the missing full stop of the last line
// included: keep every line as it is.
void writeUsage(QTextStream &out)
{
    out << Qt::endl;
    out << "Package or unpackage vellable apps. Output currently becomes a file system sibling"
           " of input." << Qt::endl;
    out << Qt::endl;
    out << "Usage:" << Qt::endl;
    out << "    Kestrix directory-containing-app-directories" << Qt::endl;
    out << "    Kestrix app-directory [app-directory app-directory ... ]" << Qt::endl;
    out << "    Kestrix -unpackage-for-runtime app-file [app-file app-file... ]" << Qt::endl;
    out << "    Kestrix -verify app-file [app-file app-file... ]" << Qt::endl;
    out << "    Kestrix -py-files-only directory [directory directory... ]" << Qt::endl;
    out << Qt::endl;
    out << "-unpackage-for-runtime will not decrypt python files in unpackaged vellapps."
        << Qt::endl;
    out << "-py-files-only will only encrypt py files in the passed directories" << Qt::endl;
}

// --help: the usage text, then one line for each option and mode, the exit codes and the
// environment. The manual page (dist/kestrix.1) holds the same lines; keep the two alike.
void writeHelp(QTextStream &out)
{
    writeUsage(out);
    const char *const lines[] = {
        "",
        "Options and modes:",
        "  -verbose                echo every status and error text on standard output",
        "  (no mode option)        package app directories, unpackage .vellapp files",
        "  -verify                 verify .vellapp files and the packages below folders",
        "  -py-files-only          encrypt .py files, and those below folders, in place",
        "  -unpackage-for-runtime  unpackage .vellapp files, leaving the sources as .epy",
        "  -list                   print the entries of .vellapp files; writes nothing",
        "                          e.g. kestrix -list ~/apps/pong.vellapp",
        "  -check                  judge app folders as packaging would; writes nothing",
        "                          e.g. kestrix -check ~/apps/pong",
        "  -h, --help              print this help and exit (as the sole argument)",
        "  --version               print the version and exit (as the sole argument)",
        "-verbose counts only first, a mode option only first or right after -verbose.",
        "Anywhere else an option is a path, like every other argument.",
        "",
        "Exit codes without a display:",
        "  0      at least one path was handled and no error was reported",
        "  1      paths were given, but none was handled or an error was reported",
        "  2      no path was given",
        "  128+n  stopped by signal n (130 SIGINT, 143 SIGTERM, 129 SIGHUP)",
        "With a display: 0 when a path was handled, else 0 once the window is closed.",
        "",
        "Environment:",
        "  KESTRIX_CIPHER_KEY  cipher key, 32 hexadecimal digits (else from kestrix.ini)",
        "  KESTRIX_CIPHER_IV   cipher IV, 32 hexadecimal digits (else from kestrix.ini)",
        "  KESTRIX_JOBS        parallel batch workers, an integer > 0 (default: cores)",
        "  SOURCE_DATE_EPOCH   reproducible timestamps: seconds since 1970, integer >= 0",
        "  DISPLAY             X display; without it and WAYLAND_DISPLAY no window opens",
        "  WAYLAND_DISPLAY     Wayland display",
        "  QT_QPA_PLATFORM     Qt's platform; offscreen or minimal: no window opens",
        "  TMPDIR              where a single app directory is packaged",
        "kestrix.ini lies in the program's own directory, beside zip and unzip.",
    };
    for (const char *line : lines)
        out << line << Qt::endl;
}

// --help, -h and --version answer only when they are the one argument, before anything of
// the application exists: no window opens and no display is needed. Anywhere else, and in
// any other letter case, they are paths like every other argument.
bool answerInformationRequest(int argc, char *argv[], int *exitCode)
{
    if (argc != 2)
        return false;
    const char *const argument = argv[1];
    QTextStream out(stdout);
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
        writeHelp(out);
    } else if (std::strcmp(argument, "--version") == 0) {
        out << "kestrix " << KESTRIX_VERSION << Qt::endl;
    } else {
        return false;
    }
    *exitCode = 0;
    if (out.status() != QTextStream::Ok) {
        std::fprintf(stderr, "Could not write to standard output: %s\n", std::strerror(errno));
        *exitCode = 1;
    }
    return true;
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
#ifdef Q_OS_UNIX
        char bytes[64];
        while (::read(descriptor, bytes, sizeof bytes) > 0) {
        }
#endif
        // A request of the user's (no signal) cancels the work in hand, not the program.
        if (Interruption::signal() != 0)
            QCoreApplication::exit(Interruption::exitCode());
    });
}

} // namespace

int main(int argc, char *argv[])
{
    int informationExitCode = 0;
    if (answerInformationRequest(argc, argv, &informationExitCode))
        return informationExitCode;

    // First of all: a signal that comes before the first path must not end the program
    // halfway through its set-up.
    Interruption::installSignalHandlers();
    selectPlatformWithoutDisplay();
    previousMessageHandler = qInstallMessageHandler(dropOffscreenWindowNoise);

    App app(argc, argv);
    endEventLoopOnSignal(&app);
    QCoreApplication::setOrganizationName(QStringLiteral("Mirvex"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(KESTRIX_ORGANIZATION_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrix"));
    // The window is already shown; an application icon reaches it and every message box.
    // The icon is drawn from SVG by Qt's SVG icon engine (libqt5svg5).
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kestrix/kestrix.svg")));

    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();

    QTextStream out(stdout);

    bool errorSent = false;
    QObject::connect(&app, &App::error, &app, [&errorSent]() { errorSent = true; });

    bool pathGiven = false;
    bool handled = false;

    // On a terminal, a progress line on standard error while paths are handled.
    std::unique_ptr<TerminalProgress> terminal;
    if (TerminalProgress::isWanted()) {
        terminal.reset(new TerminalProgress());
        QObject::connect(&app, &App::busyChanged, terminal.get(), &TerminalProgress::setActive);
    }

    if (arguments.isEmpty()) {
        writeUsage(out);
    } else {
        if (arguments.first() == QLatin1String("-verbose")) {
            Logger *logger = new Logger();
            QObject::connect(&app, &App::statusChanged, logger, &Logger::log);
            QObject::connect(&app, &App::error, logger, &Logger::log);
            arguments.removeFirst();
        }

        if (!arguments.isEmpty()) {
            // Only this one position holds a mode option; anything later is a path.
            const QString first = arguments.first();
            if (first == QLatin1String("-verify")) {
                app.setMode(App::VerifyMode);
                arguments.removeFirst();
            } else if (first == QLatin1String("-py-files-only")) {
                app.setMode(App::PyFilesOnlyMode);
                arguments.removeFirst();
            } else if (first == QLatin1String("-unpackage-for-runtime")) {
                app.setMode(App::UnpackageForRuntimeMode);
                arguments.removeFirst();
            } else if (first == QLatin1String("-list")) {
                app.setMode(App::ListMode);
                arguments.removeFirst();
            } else if (first == QLatin1String("-check")) {
                app.setMode(App::CheckMode);
                arguments.removeFirst();
            }

            // The paths wait in the queue of the window's drops: folders dropped while
            // they are handled come after them, and Cancel drops them all.
            pathGiven = !arguments.isEmpty();
            for (const QString &path : qAsConst(arguments))
                app.queuePath(path);
            handled = app.handleQueuedPaths();
        }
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
        return handled && !errorSent ? 0 : 1;
    }

    // After a cancel the window stays open for further drops.
    if (handled && !app.wasCancelled())
        return 0;
    return app.exec();
}
