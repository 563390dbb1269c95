#include "app.h"
#include "interruption.h"
#include "logger.h"
#include "terminalprogress.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
#include <QtGlobal>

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
