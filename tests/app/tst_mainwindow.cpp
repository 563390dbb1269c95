// The main window on a real X server, as on a user's desktop. The test starts its own Xvfb.

#include "app.h"
#include "currentdirguard.h"
#include "mainwindow.h"
#include "processrunner.h"
#include "testapps.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>

namespace {

// One message box as the test saw it before closing it.
struct SeenBox
{
    QString text;
    QString informativeText;
    QString detailedText;
    Qt::WindowModality modality;
    int statusesSoFar;
};

QStringList spiedTexts(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &args : spy)
        texts << args.at(0).toString();
    return texts;
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

public:
    explicit TestMainWindow(App *app) : m_app(app) {}

private slots:
    void initTestCase();
    void form();
    void dragEnter_data();
    void dragEnter();
    void dropOfSeveralFolders();
    void dropOfPlainTextRefused();
    void urlsNamingNoLocalPathIgnored_data();
    void urlsNamingNoLocalPathIgnored();
    void eachErrorOpensOneModalBox();
    void closingTheWindowEndsTheLoop();
    void programWithDisplayEndsAfterHandledPath();

private:
    // Drags the data over the window and drops it there, as a desktop delivers it; answers
    // whether the window accepted the drop.
    bool drop(QMimeData *data);

    App *m_app;
    MainWindow *m_window = nullptr;
};

void TestMainWindow::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QVERIFY(!App::isHeadless());
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *widget : windows) {
        if (auto *window = qobject_cast<MainWindow *>(widget))
            m_window = window;
    }
    QVERIFY(m_window);
    QVERIFY(m_window->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

bool TestMainWindow::drop(QMimeData *data)
{
    QDragEnterEvent enter(QPoint(320, 240), Qt::CopyAction, data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(m_window, &enter);
    // Qt delivers a drop only to the widget that accepted the drag.
    QDropEvent event(QPointF(320, 240), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window, &event);
    delete data;
    return enter.isAccepted() && event.isAccepted();
}

void TestMainWindow::form()
{
    QCOMPARE(m_window->objectName(), QString("MainWindow"));
    QCOMPARE(m_window->windowTitle(), QString("MainWindow"));
    QVERIFY(m_window->acceptDrops());
    QVERIFY(QApplication::quitOnLastWindowClosed());
    QCOMPARE(m_window->size(), QSize(640, 480));

    QWidget *central = m_window->centralWidget();
    QVERIFY(central);
    QCOMPARE(central->objectName(), QString("centralwidget"));
    auto *grid = qobject_cast<QGridLayout *>(central->layout());
    QVERIFY(grid);
    QCOMPARE(grid->objectName(), QString("gridLayout"));
    auto *label = qobject_cast<QLabel *>(grid->itemAtPosition(0, 0)->widget());
    QVERIFY(label);
    QCOMPARE(label->objectName(), QString("label"));
    QCOMPARE(label->parentWidget(), central);
    QCOMPARE(label->text(), QString("Drop Folders and .vellapps here"));
    QCOMPARE(label->alignment(), Qt::AlignCenter);
    QCOMPARE(grid->count(), 1);

    QMenuBar *menu = m_window->findChild<QMenuBar *>("menubar");
    QVERIFY(menu);
    QCOMPARE(m_window->menuBar(), menu);
    QVERIFY(menu->actions().isEmpty());
    QStatusBar *status = m_window->findChild<QStatusBar *>("statusbar");
    QVERIFY(status);
    QCOMPARE(m_window->statusBar(), status);
    QVERIFY(status->isVisible());

    // The menu bar's own geometry is what the form sets; a shown window lays it out anew.
    MainWindow fresh(m_app);
    QCOMPARE(fresh.findChild<QMenuBar *>("menubar")->geometry(), QRect(0, 0, 640, 21));
}

void TestMainWindow::dragEnter_data()
{
    QTest::addColumn<bool>("urls");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("folder urls") << true << true;
    QTest::newRow("plain text") << false << false;
}

void TestMainWindow::dragEnter()
{
    QFETCH(bool, urls);
    QFETCH(bool, accepted);

    QMimeData data;
    if (urls)
        data.setUrls(QList<QUrl>() << QUrl::fromLocalFile("/tmp"));
    else
        data.setText("/tmp");
    QDragEnterEvent event(QPoint(320, 240), Qt::CopyAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(m_window, &event);
    QCOMPARE(event.isAccepted(), accepted);
    if (accepted)
        QCOMPARE(event.dropAction(), Qt::CopyAction);
}

void TestMainWindow::dropOfSeveralFolders()
{
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString a = makeJavaScriptApp(tmp.path(), "alpha");
    const QString b = makePythonApp(tmp.path(), "bravo");
    const QString c = makeJavaScriptApp(tmp.path(), "charlie");

    auto *data = new QMimeData;
    data->setUrls(QList<QUrl>() << QUrl::fromLocalFile(c) << QUrl::fromLocalFile(a)
                                << QUrl::fromLocalFile(b));
    QSignalSpy statuses(m_app, &App::statusChanged);
    QVERIFY(drop(data));

    QCOMPARE(spiedTexts(statuses), QStringList() << "packaging " + c << "idle"
                                                 << "packaging " + a << "idle"
                                                 << "packaging " + b << "idle");
    QCOMPARE(m_window->statusBar()->currentMessage(), QString("idle"));
    for (const char *name : {"alpha", "bravo", "charlie"})
        QVERIFY(QFileInfo(tmp.filePath(name + QString(".vellapp"))).isFile());
}

void TestMainWindow::dropOfPlainTextRefused()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = makeJavaScriptApp(tmp.path(), "alpha");

    auto *data = new QMimeData;
    data->setText(app);
    QSignalSpy statuses(m_app, &App::statusChanged);
    QVERIFY(!drop(data));
    QCOMPARE(statuses.count(), 0);
    QVERIFY(!QFileInfo::exists(tmp.filePath("alpha.vellapp")));
}

void TestMainWindow::urlsNamingNoLocalPathIgnored_data()
{
    // Each URL, were it read as an empty or relative path, would name the working directory
    // and package the app found there.
    QTest::addColumn<QString>("url");
    QTest::newRow("web address") << "https://apps.kestrix.example/alpha.vellapp";
    QTest::newRow("file: with an empty path") << "file:";
    QTest::newRow("file:// with an empty path") << "file://";
    QTest::newRow("relative path") << "file:.";
}

void TestMainWindow::urlsNamingNoLocalPathIgnored()
{
    QFETCH(QString, url);
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString cwdApp = makeJavaScriptApp(tmp.path() + "/cwd", "here");
    const QString dropped = makeJavaScriptApp(tmp.path(), "alpha");
    const CurrentDirGuard guard;
    QVERIFY(QDir::setCurrent(tmp.filePath("cwd")));

    auto *data = new QMimeData;
    data->setUrls(QList<QUrl>() << QUrl(url)
                                << QUrl::fromLocalFile(dropped));
    QSignalSpy statuses(m_app, &App::statusChanged);
    QVERIFY(drop(data));
    QCOMPARE(spiedTexts(statuses), QStringList() << "packaging " + dropped << "idle");
    QVERIFY(QFileInfo(tmp.filePath("alpha.vellapp")).isFile());
    QVERIFY(!QFileInfo::exists(tmp.filePath("cwd/here.vellapp")));
}

void TestMainWindow::eachErrorOpensOneModalBox()
{
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray noKind = "{\"app\": {\"title\": \"T\"}}";
    const QString first = makeApp(tmp.path(), "first", noKind, QStringList());
    const QString good = makeJavaScriptApp(tmp.path(), "good");
    const QString broken = makeUncopyableApp(tmp.path(), "broken");

    QSignalSpy statuses(m_app, &App::statusChanged);
    QList<SeenBox> seen;
    QTimer closer;
    closer.setInterval(20);
    connect(&closer, &QTimer::timeout, [&]() {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        seen.append({box->text(), box->informativeText(), box->detailedText(),
                     box->windowModality(), statuses.count()});
        box->done(QMessageBox::Ok);
    });
    closer.start();

    auto *data = new QMimeData;
    data->setUrls(QList<QUrl>() << QUrl::fromLocalFile(first) << QUrl::fromLocalFile(good)
                                << QUrl::fromLocalFile(broken));
    QVERIFY(drop(data));
    closer.stop();

    const QString loadFailure = "Error: Failed to load app.  Check manifest.json.";
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.at(0).text, QString("Error"));
    QCOMPARE(seen.at(0).informativeText, loadFailure);
    QCOMPARE(seen.at(0).modality, Qt::ApplicationModal);
    // The box is open while its path is handled: "idle" and the next path wait for it.
    QCOMPARE(seen.at(0).statusesSoFar, 2);
    QCOMPARE(seen.at(1).text, QString("Error"));
    QCOMPARE(seen.at(1).informativeText, QString("Failed to copy directory."));
    // The fixed texts say what failed; the details say why, naming the user's files.
    QVERIFY2(seen.at(0).detailedText.contains(QDir(first).filePath("manifest.json")),
             qPrintable(seen.at(0).detailedText));
    QVERIFY2(seen.at(1).detailedText.contains(QDir(broken).filePath("loop")),
             qPrintable(seen.at(1).detailedText));
    QVERIFY2(!seen.at(1).detailedText.contains(first), qPrintable(seen.at(1).detailedText));
    QCOMPARE(seen.at(1).statusesSoFar, 7);
    QCOMPARE(spiedTexts(statuses), QStringList()
             << "packaging " + first << loadFailure << "idle"
             << "packaging " + good << "idle"
             << "packaging " + broken << "Error: Failed to copy directory." << "idle");
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QCOMPARE(m_window->statusBar()->currentMessage(), QString("idle"));
}

void TestMainWindow::closingTheWindowEndsTheLoop()
{
    QTimer::singleShot(0, m_window, &QWidget::close);
    // A guard in case closing did not end the loop: a different code shows the failure.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(20000);
    const int code = QCoreApplication::exec();
    guard.stop();
    QCOMPARE(code, 0);
    QVERIFY(!m_window->isVisible());

    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

void TestMainWindow::programWithDisplayEndsAfterHandledPath()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = makeJavaScriptApp(tmp.path(), "alpha");

    // With a display, a handled path ends the program at once with code 0, exactly as
    // without one.
    ProcessOptions options;
    options.environment.insert("QT_QPA_PLATFORM", "xcb");
    options.environment.insert("DISPLAY", qgetenv("DISPLAY"));
    const ProcessResult program =
        runProcess(kestrixProgram(), QStringList{"-verbose", app}, options);
    QVERIFY(program.endedNormally());
    QCOMPARE(program.exitCode, 0);
    QCOMPARE(program.out, ("packaging " + app + "\nidle\n").toUtf8());
    QVERIFY(QFileInfo(tmp.filePath("alpha.vellapp")).isFile());
}

// Starts Xvfb on a free display and stops it again at the end of the test.
class XServer
{
public:
    ~XServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Answers the display name, empty when the server could not be started.
    QByteArray start()
    {
        // -displayfd makes the server pick a free display and write its number to stdout.
        m_process.start("Xvfb", QStringList{"-displayfd", "1", "-screen", "0", "1024x768x24",
                                            "-nolisten", "tcp"});
        if (!m_process.waitForStarted(10000))
            return QByteArray();
        QByteArray number;
        while (!number.contains('\n')) {
            if (!m_process.waitForReadyRead(20000))
                return QByteArray();
            number += m_process.readAllStandardOutput();
        }
        return ':' + number.trimmed();
    }

private:
    QProcess m_process;
};

int main(int argc, char **argv)
{
    XServer server;
    const QByteArray display = server.start();
    if (display.isEmpty()) {
        std::fprintf(stderr, "Could not start Xvfb for the window test\n");
        return 1;
    }
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");

    int result;
    {
        App app(argc, argv);
        TestMainWindow test(&app);
        QTEST_SET_MAIN_SOURCE_PATH
        result = QTest::qExec(&test, argc, argv);
    }
    return result;
}

#include "tst_mainwindow.moc"
