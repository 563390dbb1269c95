// The main window on a real X server, as on a user's desktop. The test starts its own Xvfb.

#include "app.h"
#include "currentdirguard.h"
#include "interruption.h"
#include "mainwindow.h"
#include "runitemmodel.h"
#include "processrunner.h"
#include "progress.h"
#include "testapps.h"
#include "testfiles.h"
#include "xserver.h"

#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <cstdio>

namespace {

// One message box as the test saw it before closing it.
struct SeenBox
{
    QString title;
    QMessageBox::Icon icon;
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

// The system's temporary directory, where the single-app road works, is one of the test's
// own while this lives: whatever is left in it shows.
class PrivateTempDir
{
public:
    PrivateTempDir()
        : m_old(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", m_dir.path().toLocal8Bit());
    }
    ~PrivateTempDir() { qputenv("TMPDIR", m_old); }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

// Notes what the window's widgets receive while work runs.
class WhileBusy : public QObject
{
public:
    WhileBusy(App *app, QWidget *window)
        : m_app(app)
        , m_window(window)
    {
        qApp->installEventFilter(this);
    }
    ~WhileBusy() override { qApp->removeEventFilter(this); }

    QList<QSize> resizes; // of the window
    int paints = 0; // of the window or any widget in it

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        auto *widget = qobject_cast<QWidget *>(object);
        if (!m_app->isBusy() || !widget || widget->window() != m_window)
            return false;
        if (event->type() == QEvent::Resize && widget == m_window)
            resizes << static_cast<QResizeEvent *>(event)->size();
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }

private:
    App *m_app;
    QWidget *m_window;
};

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
    void windowAnswersWhileWorkRuns();
    void cancelStopsTheWork_data();
    void cancelStopsTheWork();
    void windowRemembersItsPlace();
    void closingTheWindowEndsTheLoop();
    void closingMidRunEndsTheLoop();
    void programWithDisplayEndsAfterHandledPath();
    void programClosedMidRunEnds();

private:
    // Drags the data over the window and drops it there, as a desktop delivers it; answers
    // whether the window accepted the drop.
    bool drop(QMimeData *data);
    bool dropPath(const QString &path);
    QProgressBar *progressBar() const;
    QPushButton *cancelButton() const;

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

bool TestMainWindow::dropPath(const QString &path)
{
    auto *data = new QMimeData;
    data->setUrls(QList<QUrl>() << QUrl::fromLocalFile(path));
    return drop(data);
}

QProgressBar *TestMainWindow::progressBar() const
{
    return m_window->findChild<QProgressBar *>(QStringLiteral("progressBar"));
}

QPushButton *TestMainWindow::cancelButton() const
{
    return m_window->findChild<QPushButton *>(QStringLiteral("cancelButton"));
}

void TestMainWindow::form()
{
    QCOMPARE(m_window->objectName(), QString("MainWindow"));
    QCOMPARE(m_window->windowTitle(), QString("Kestrix"));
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
    // Under the drop hint, the list of the items of the runs.
    QCOMPARE(grid->count(), 2);
    auto *list = qobject_cast<QListView *>(grid->itemAtPosition(1, 0)->widget());
    QVERIFY(list);
    QCOMPARE(list, m_window->itemList());
    QCOMPARE(list->model(), static_cast<QAbstractItemModel *>(m_window->itemModel()));

    QMenuBar *menu = m_window->findChild<QMenuBar *>("menubar");
    QVERIFY(menu);
    QCOMPARE(m_window->menuBar(), menu);
    QVERIFY(menu->actions().isEmpty());
    QStatusBar *status = m_window->findChild<QStatusBar *>("statusbar");
    QVERIFY(status);
    QCOMPARE(m_window->statusBar(), status);
    QVERIFY(status->isVisible());
    // The progress and Cancel show only while work runs.
    QVERIFY(progressBar() && cancelButton());
    QCOMPARE(progressBar()->parentWidget(), status);
    QCOMPARE(cancelButton()->text(), QString("Cancel"));
    QVERIFY(!progressBar()->isVisible());
    QVERIFY(!cancelButton()->isVisible());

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
        seen.append({box->windowTitle(), box->icon(), box->text(), box->informativeText(),
                     box->detailedText(), box->windowModality(), statuses.count()});
        box->done(QMessageBox::Ok);
    });
    closer.start();

    const int errorsBefore = m_app->errorsSent();
    auto *data = new QMimeData;
    data->setUrls(QList<QUrl>() << QUrl::fromLocalFile(first) << QUrl::fromLocalFile(good)
                                << QUrl::fromLocalFile(broken));
    QVERIFY(drop(data));
    closer.stop();
    // Each box is an error that the exit code counts.
    QCOMPARE(m_app->errorsSent(), errorsBefore + 2);

    const QString loadFailure = "Error: Failed to load app.  Check manifest.json.";
    QCOMPARE(seen.size(), 2);
    for (const SeenBox &box : qAsConst(seen)) {
        QCOMPARE(box.title, QString("Kestrix"));
        QCOMPARE(box.icon, QMessageBox::Critical);
    }
    QCOMPARE(seen.at(0).text, loadFailure);
    QCOMPARE(seen.at(0).modality, Qt::ApplicationModal);
    // The box is open while its path is handled: "idle" and the next path wait for it.
    QCOMPARE(seen.at(0).statusesSoFar, 2);
    QCOMPARE(seen.at(1).text, QString("Failed to copy directory."));
    // The error texts say what failed; the cause in view says why, naming the user's files
    // (for the manifest, what is wrong with it); the details hold all the work wrote.
    QCOMPARE(seen.at(0).informativeText,
             QDir(first).filePath("manifest.json")
                 + ": its \"app\" object names no kind of app (creationType, server, appModule"
                   " with appClass, assembly, runtime or executable)");
    QVERIFY2(seen.at(1).informativeText.contains(QDir(broken).filePath("loop")),
             qPrintable(seen.at(1).informativeText));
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

// While a large app is packaged the window lives: a resize through the window system is
// handled and the window repaints before the work ends, the progress bar shows and fills,
// and a folder dropped meanwhile is packaged after the first.
void TestMainWindow::windowAnswersWhileWorkRuns()
{
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const PrivateTempDir scratch;
    const QString large = makeLargeApp(tmp.path(), "large");
    QVERIFY(!large.isEmpty());
    const QString small = makeJavaScriptApp(tmp.path(), "small");
    QProgressBar *bar = progressBar();
    QLabel *label = m_window->findChild<QLabel *>(QStringLiteral("progressLabel"));
    QVERIFY(label);

    const QSize before = m_window->size();
    const QSize resized = before + QSize(80, 60);
    QSignalSpy statuses(m_app, &App::statusChanged);
    const WhileBusy seen(m_app, m_window);
    struct Sample
    {
        QString text;
        int value;
        int maximum;
    };
    QList<Sample> samples;
    bool barShown = false;
    bool cancelShown = false;
    bool resizeSent = false;
    bool secondDropped = false;
    QTimer watcher;
    watcher.setInterval(10);
    connect(&watcher, &QTimer::timeout, [&] {
        if (!m_app->isBusy())
            return;
        barShown = barShown || bar->isVisible();
        cancelShown = cancelShown || cancelButton()->isVisible();
        samples.append({label->text(), bar->value(), bar->maximum()});
        if (!resizeSent && Progress::state().phase != Progress::NoPhase) {
            // As the user drags the window's edge: through the window system, whose answer
            // the window hears only while its event loop runs.
            m_window->windowHandle()->resize(resized);
            resizeSent = true;
        } else if (resizeSent && !secondDropped) {
            secondDropped = dropPath(small);
        }
    });
    watcher.start();
    QVERIFY(dropPath(large));
    watcher.stop();

    QVERIFY(secondDropped);
    QVERIFY2(seen.resizes.contains(resized), "the resize was not handled while the work ran");
    QCOMPARE(m_window->size(), resized);
    QVERIFY(seen.paints > 0);
    QVERIFY(barShown);
    QVERIFY(cancelShown);
    bool advanced = false;
    bool counted = false;
    for (int i = 0; i < samples.size(); ++i) {
        counted = counted || samples.at(i).text.contains(QLatin1String("(1 of 2)"));
        for (int j = i + 1; j < samples.size() && !advanced; ++j) {
            advanced = samples.at(i).maximum > 0 && samples.at(j).maximum > 0
                       && samples.at(i).text == samples.at(j).text
                       && samples.at(j).value > samples.at(i).value;
        }
    }
    QVERIFY2(advanced, "the progress bar never filled");
    QVERIFY2(counted, "the queued folder was not counted");
    QCOMPARE(spiedTexts(statuses), QStringList() << "packaging " + large << "idle"
                                                 << "packaging " + small << "idle");
    QVERIFY(QFileInfo(tmp.filePath("large.vellapp")).isFile());
    QVERIFY(QFileInfo(tmp.filePath("small.vellapp")).isFile());
    QVERIFY(!bar->isVisible());
    QVERIFY(!cancelButton()->isVisible());
    QCOMPARE(m_window->statusBar()->currentMessage(), QString("idle"));
    QCOMPARE(entriesIn(scratch.path()), QStringList());

    m_window->resize(before);
}

void TestMainWindow::cancelStopsTheWork_data()
{
    QTest::addColumn<bool>("package");
    QTest::addColumn<int>("phase");
    QTest::newRow("app, while copying") << false << int(Progress::Copying);
    QTest::newRow("app, while encrypting") << false << int(Progress::Encrypting);
    QTest::newRow("app, while verifying") << false << int(Progress::Verifying);
    QTest::newRow("package, while unpacking") << true << int(Progress::Unpacking);
}

// Cancel stops the work at once in every phase: the tool stopped, the scratch directories
// removed, nothing of the user's changed and no package or app made; what was still queued
// is dropped, and the window stays, ready for the next drop.
void TestMainWindow::cancelStopsTheWork()
{
    QFETCH(bool, package);
    QFETCH(int, phase);
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const PrivateTempDir scratch;
    const QString large = makeLargeApp(tmp.path(), "large");
    QVERIFY(!large.isEmpty());
    QString dropped = large;
    if (package) {
        // Its package, with the app moved aside so that the package can be unpacked.
        QVERIFY(m_app->handleFilePath(large));
        QVERIFY(QDir().rename(large, tmp.filePath("sources")));
        dropped = tmp.filePath("large.vellapp");
    }
    const QString queued = makeJavaScriptApp(tmp.path(), "queued");
    const QMap<QString, QByteArray> before = fingerprint(tmp.path());

    QSignalSpy statuses(m_app, &App::statusChanged);
    int boxes = 0;
    bool clicked = false;
    QTimer watcher;
    watcher.setInterval(2);
    connect(&watcher, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            ++boxes;
            box->done(QMessageBox::Ok);
        }
        const Progress::State state = Progress::state();
        if (!clicked && state.phase == phase && state.done > 0 && cancelButton()->isVisible()) {
            QTest::mouseClick(cancelButton(), Qt::LeftButton);
            clicked = true;
        }
    });
    watcher.start();
    const int firstRow = m_window->itemModel()->rowCount();
    const int errorsBefore = m_app->errorsSent();
    auto *data = new QMimeData;
    data->setUrls(QList<QUrl>() << QUrl::fromLocalFile(dropped) << QUrl::fromLocalFile(queued));
    QVERIFY(drop(data));
    watcher.stop();
    // What the cancel stopped is no failure: the exit code counts no error for it.
    QCOMPARE(m_app->errorsSent(), errorsBefore);
    // The list says so: the item in hand and the one that waited were both cancelled.
    QCOMPARE(m_window->itemModel()->rowCount(), firstRow + 2);
    for (int row = firstRow; row < firstRow + 2; ++row) {
        QCOMPARE(m_window->itemModel()->index(row).data(RunItemModel::StateRole).toInt(),
                 int(RunItemModel::Cancelled));
    }

    QVERIFY2(clicked, "the phase was never seen");
    QCOMPARE(boxes, 0);
    const QStringList texts = spiedTexts(statuses);
    QCOMPARE(texts.first(), (package ? "unpackaging " : "packaging ") + dropped);
    QCOMPARE(texts.last(), QString("idle"));
    QVERIFY2(!texts.join('\n').contains(queued), qPrintable(texts.join('\n')));
    QCOMPARE(fingerprint(tmp.path()), before);
    QCOMPARE(entriesIn(scratch.path()), QStringList());
    QVERIFY(!progressBar()->isVisible());
    QVERIFY(!cancelButton()->isVisible());
    QCOMPARE(m_window->statusBar()->currentMessage(), QString("idle"));
    QVERIFY(m_window->isVisible());

    // The cancel is over: the next drop is handled.
    QVERIFY(!Interruption::isRequested());
    QVERIFY(dropPath(queued));
    QVERIFY(QFileInfo(tmp.filePath("queued.vellapp")).isFile());
}

// The window opens where the user left it, at the size it had; its settings lie in the
// configuration directory, under the program's own folder.
void TestMainWindow::windowRemembersItsPlace()
{
    const QRect place(40, 30, 500, 400);
    {
        MainWindow first(m_app);
        first.show();
        QVERIFY(QTest::qWaitForWindowExposed(&first));
        first.setGeometry(place);
        QTRY_COMPARE(first.geometry(), place);
        first.close();
    }
    MainWindow second(m_app);
    second.show();
    QVERIFY(QTest::qWaitForWindowExposed(&second));
    QTRY_COMPARE(second.geometry(), place);
    second.close();

    QStringList files;
    QDirIterator it(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QFileInfo(it.next()).fileName();
    QCOMPARE(files, QStringList{"Kestrix.conf"});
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

// Closing the window while a large app is packaged cancels the work and then ends the
// program, with no question asked: exit code 0 within two seconds, and nothing of the
// user's changed.
void TestMainWindow::closingMidRunEndsTheLoop()
{
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const PrivateTempDir scratch;
    const QString large = makeLargeApp(tmp.path(), "large");
    QVERIFY(!large.isEmpty());
    const QMap<QString, QByteArray> before = fingerprint(tmp.path());

    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    bool closed = false;
    QTimer watcher;
    watcher.setInterval(5);
    connect(&watcher, &QTimer::timeout, [&] {
        if (!closed && Progress::state().phase == Progress::Encrypting) {
            closed = true;
            guard.start(2000);
            m_window->close();
        }
    });
    watcher.start();
    const int errorsBefore = m_app->errorsSent();
    QTimer::singleShot(0, this, [&] { dropPath(large); });
    const int code = QCoreApplication::exec();
    watcher.stop();
    guard.stop();

    QVERIFY(closed);
    QCOMPARE(code, 0);
    QCOMPARE(m_app->errorsSent(), errorsBefore);
    QVERIFY(!m_window->isVisible());
    QCOMPARE(fingerprint(tmp.path()), before);
    QCOMPARE(entriesIn(scratch.path()), QStringList());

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

// The program packaging a path of its command line, its window closed by the user (through
// the window system, as a window manager passes on a click on the close button): it stops
// the work and ends within two seconds, with exit code 0 and nothing of the user's changed.
void TestMainWindow::programClosedMidRunEnds()
{
    QTemporaryDir tmp;
    QTemporaryDir scratch;
    QTemporaryDir settings;
    QVERIFY(tmp.isValid() && scratch.isValid() && settings.isValid());
    const QString large = makeLargeApp(tmp.path(), "large");
    QVERIFY(!large.isEmpty());
    const QMap<QString, QByteArray> before = fingerprint(tmp.path());

    // As from a shell, but with the display.
    QProcessEnvironment environment = headlessEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", qEnvironmentVariable("DISPLAY"));
    environment.insert("TMPDIR", scratch.path());
    environment.insert("XDG_CONFIG_HOME", settings.path());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(kestrixProgram(), QStringList{"-verbose", large});
    QVERIFY(program.waitForStarted());
    QByteArray out;
    while (!out.contains("packaging") && program.waitForReadyRead(60000))
        out += program.readAllStandardOutput();
    QVERIFY2(out.startsWith("packaging " + large.toUtf8() + "\n"), out.constData());

    // The window may not be on the screen yet in the first moments.
    const QString closer = buildDir() + QStringLiteral("/kestrix_closewindow");
    QElapsedTimer asking;
    asking.start();
    int answer = 1;
    while (answer == 1 && program.state() == QProcess::Running && asking.elapsed() < 20000) {
        answer = QProcess::execute(closer, QStringList{QString::number(program.processId())});
        if (answer == 1)
            QTest::qWait(20);
    }
    QCOMPARE(answer, 0);
    const bool ended = program.waitForFinished(2000);
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    QVERIFY2(ended, "the program did not end within two seconds");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    out += program.readAllStandardOutput();
    QVERIFY2(out.endsWith("idle\n"), out.constData());
    QCOMPARE(fingerprint(tmp.path()), before);
    QCOMPARE(entriesIn(scratch.path()), QStringList());
}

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
    // The window's settings start empty, in a place of the test's own.
    QTemporaryDir settings;
    if (!settings.isValid())
        return 1;
    qputenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit());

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
