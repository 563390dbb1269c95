#pragma once

#include <QApplication>
#include <QDir>
#include <QString>
#include <QStringList>

class Kestrix;
class MainWindow;

// The application object: owns the packaging engine and the main window, and dispatches
// every path it is given (command line or drop) to the operation that fits it. Progress
// and failures leave it only as texts through statusChanged() and error().
class App : public QApplication
{
    Q_OBJECT

public:
    // What the program does with the paths it is given.
    enum Mode {
        NormalMode = 0,
        VerifyMode = 1,
        PyFilesOnlyMode = 2,
        UnpackageForRuntimeMode = 3
    };

    // Creates the engine and the main window and shows the window.
    App(int &argc, char **argv);
    ~App() override;

    // Sets the mode for every path handled from now on.
    void setMode(int mode);

    // True when the directory holds an entry named "manifest.json".
    static bool isAppDirectory(QDir dir);

    // Packages every app directory found below dir with the engine, skipping subdirectories
    // whose name begins with "_". A failure is reported and the search goes on. The apps are
    // packaged on several workers (BatchPackager) and reported one after the other.
    void packageAppsInDirectory(QDir dir);

    // True when the program runs without a visible display ("offscreen" or "minimal"):
    // error texts then go to standard error instead of message boxes.
    static bool isHeadless();

    // Why the failure being reported went wrong: the warning lines (causes, with the paths
    // concerned) that the work wrote since the last error text, one per line. Valid while
    // error() is being emitted; the window shows it as the message box's details.
    QString errorCause() const;

signals:
    void statusChanged(QString status);
    void error(QString text);

public slots:
    // Handles one path: packages an app directory or a directory of apps, encrypts Python
    // sources in the py-files-only mode, unpackages (or verifies) a package file. True when
    // the path was handled; every call ends with the status "idle".
    bool handleFilePath(QString path);

private:
    bool handleDirectory(const QString &path);
    bool handleFile(const QString &path);
    bool packageAppDirectory(const QString &path);
    // Verifies one package file; the verify mode's handling of a package.
    bool verifyPackageFile(const QString &path);
    // Verifies every package found below the directory; the verify mode's handling of a
    // directory, which packages nothing.
    bool verifyPackagesBelow(const QString &path);
    // Adds the packages of dir and below to `found`, searching as the batch searches.
    static void findPackages(const QDir &dir, QStringList &found);
    void reportFailure(const QString &message);
    // Sends an error text, then starts collecting the causes of the next one afresh.
    void sendError(const QString &text);
    // Keeps warning lines for errorCause() and passes every message on unchanged.
    static void collectCauses(QtMsgType type, const QMessageLogContext &context,
                              const QString &message);

    Kestrix *packager;
    MainWindow *mainWindow;
    int mode;
    QStringList m_causes;
    QtMessageHandler m_previousMessageHandler = nullptr;
    int m_handlingDepth = 0;
};
