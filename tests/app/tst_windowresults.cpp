// What the window shows of the work, on a real X server with a window manager, as on a user's
// desktop: the list of items with their results and causes, the error box, the shortened
// texts, the progress of a batch, and the window that a file manager's double-click opens.
// With KESTRIX_SCREENSHOT_DIR set, the test saves pictures of the window there as it goes
// (scripts/take-screenshots makes the README's pictures so).

#include "app.h"
#include "envguard.h"
#include "kestrix.h"
#include "mainwindow.h"
#include "processrunner.h"
#include "runitemdelegate.h"
#include "runitemmodel.h"
#include "statusbar.h"
#include "terminalprogress.h"
#include "testapps.h"
#include "testfiles.h"
#include "windowmanager.h"
#include "xserver.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <functional>

namespace {

const QChar Ellipsis(0x2026);

// Receives the URLs the window asks the desktop to open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls << url; }
};

// Closes every message box the work opens, after `inspect` has looked at it.
class BoxCloser
{
public:
    explicit BoxCloser(std::function<void(QMessageBox *)> inspect = nullptr)
        : m_inspect(std::move(inspect))
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || m_inside)
                return;
            m_inside = true;
            ++boxes;
            if (m_inspect)
                m_inspect(box);
            box->done(QMessageBox::Ok);
            m_inside = false;
        });
        m_timer.start();
    }

    int boxes = 0;

private:
    std::function<void(QMessageBox *)> m_inspect;
    QTimer m_timer;
    bool m_inside = false;
};

QString sourceFile(const QString &relative)
{
    return QStringLiteral(KESTRIX_SOURCE_DIR "/") + relative;
}

} // namespace

class TestWindowResults : public QObject
{
    Q_OBJECT

public:
    TestWindowResults(App *app, bool windowManager)
        : m_app(app)
        , m_windowManager(windowManager)
    {
    }

private slots:
    void initTestCase();
    void dropOfThreeApps();
    void errorBoxShowsTheCause_data();
    void errorBoxShowsTheCause();
    void longPathsAreShortenedInTheMiddle();
    void batchBarNeverGoesBack();
    void batchWithAFailingApp();
    void lookingShowsWhatWasFound();
    void packageOpenedFromTheDesktopEntry();
    void stayOpenWithoutDisplayEnds();

private:
    bool drop(const QStringList &paths);
    RunItemModel *model() const { return m_window->itemModel(); }
    QProgressBar *progressBar() const;
    QLabel *progressLabel() const;
    // Saves a picture of the screen's area under `name`, when pictures are asked for.
    void screenshot(const QString &name, const QRect &area);
    // The rows the list has gained since `from`, as state names.
    QStringList statesFrom(int from) const;

    App *m_app;
    bool m_windowManager;
    MainWindow *m_window = nullptr;
};

void TestWindowResults::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    if (!m_windowManager)
        qWarning("openbox is not installed (scripts/install-deps installs it): no window manager");
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *widget : windows) {
        if (auto *window = qobject_cast<MainWindow *>(widget))
            m_window = window;
    }
    QVERIFY(m_window);
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    // The title the task switcher and the window manager's frame show.
    QCOMPARE(m_window->windowHandle()->title(), QString("Kestrix"));
    QCOMPARE(m_window->size(), QSize(640, 480));
}

bool TestWindowResults::drop(const QStringList &paths)
{
    auto *data = new QMimeData;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    QDragEnterEvent enter(QPoint(320, 240), Qt::CopyAction, data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(m_window, &enter);
    QDropEvent event(QPointF(320, 240), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window, &event);
    delete data;
    return enter.isAccepted() && event.isAccepted();
}

QProgressBar *TestWindowResults::progressBar() const
{
    return m_window->findChild<QProgressBar *>(QStringLiteral("progressBar"));
}

QLabel *TestWindowResults::progressLabel() const
{
    return m_window->findChild<QLabel *>(QStringLiteral("progressLabel"));
}

void TestWindowResults::screenshot(const QString &name, const QRect &area)
{
    const QString dir = qEnvironmentVariable("KESTRIX_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    // Whatever the window has still to draw is drawn first.
    QTest::qWait(300);
    QApplication::processEvents();
    const QPixmap picture = m_window->screen()->grabWindow(0, area.x(), area.y(), area.width(),
                                                           area.height());
    const QString path = QDir(dir).filePath(name);
    if (!picture.save(path))
        qWarning("Could not save the screenshot %s", qPrintable(path));
}

QStringList TestWindowResults::statesFrom(int from) const
{
    QStringList states;
    for (int row = from; row < model()->rowCount(); ++row) {
        states << RunItemModel::stateName(
            RunItemModel::State(model()->index(row).data(RunItemModel::StateRole).toInt()));
    }
    return states;
}

// Three apps dropped at once, the second broken: three rows that end done, failed with the
// reason, done, each done one with the package written, its size and time. A row's folder
// opens in the file manager, and a failure's cause can be copied.
void TestWindowResults::dropOfThreeApps()
{
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString alpha = makeJavaScriptApp(tmp.path(), "alpha");
    const QString broken = makeApp(tmp.path(), "broken", "{\"app\": {\"title\": \"B\",",
                                   QStringList());
    const QString charlie = makePythonApp(tmp.path(), "charlie");
    const int first = model()->rowCount();

    QStringList waitingWhileFirstWorks;
    const QMetaObject::Connection watch =
        connect(m_app, &App::statusChanged, this, [&](const QString &status) {
            if (status == "packaging " + alpha)
                waitingWhileFirstWorks = statesFrom(first);
        });
    const BoxCloser closer;
    QVERIFY(drop({alpha, broken, charlie}));
    disconnect(watch);

    QCOMPARE(closer.boxes, 1);
    QCOMPARE(waitingWhileFirstWorks, QStringList({"working", "waiting", "waiting"}));
    QCOMPARE(statesFrom(first), QStringList({"done", "failed", "done"}));
    const QStringList apps = {alpha, broken, charlie};
    for (int i = 0; i < 3; ++i) {
        const QModelIndex index = model()->index(first + i);
        QCOMPARE(index.data(RunItemModel::PathRole).toString(), apps.at(i));
        QVERIFY(index.data(RunItemModel::ElapsedRole).toLongLong() >= 0);
        if (i == 1)
            continue;
        const QString package = apps.at(i) + ".vellapp";
        const qint64 size = QFileInfo(package).size();
        QVERIFY(size > 0);
        QCOMPARE(index.data(RunItemModel::ResultRole).toString(), package);
        QCOMPARE(index.data(RunItemModel::SizeRole).toLongLong(), size);
        const QString summary = index.data(RunItemModel::SummaryRole).toString();
        const QRegularExpression expected(
            "^done: wrote " + QRegularExpression::escape(package) + " \\("
            + QRegularExpression::escape(TerminalProgress::bytesText(size)) + "\\) in \\d+\\.\\d s$");
        QVERIFY2(expected.match(summary).hasMatch(), qPrintable(summary));
    }
    const QModelIndex failed = model()->index(first + 1);
    const QString manifest = QDir(broken).filePath("manifest.json");
    QCOMPARE(failed.data(RunItemModel::ErrorRole).toString(),
             QString("Error: Failed to load app.  Check manifest.json."));
    const QString cause = failed.data(RunItemModel::CauseRole).toString();
    QVERIFY2(cause.startsWith(manifest + ": line 1, column "), qPrintable(cause));
    QVERIFY(failed.data(RunItemModel::ResultRole).toString().isEmpty());
    // The row shows the cause's lines below the state.
    QVERIFY(RunItemDelegate::lines(failed).contains(cause));

    // The folder that holds a package, through the list as the user opens it (Return on the
    // row), and the cause on the clipboard.
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    QListView *list = m_window->itemList();
    list->setCurrentIndex(model()->index(first));
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    m_window->openContainingFolder(failed);
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(catcher.urls, QList<QUrl>({QUrl::fromLocalFile(tmp.path())}));
    m_window->copyCause(failed);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(),
                 broken + ": Error: Failed to load app.  Check manifest.json.\n" + cause);

    list->clearSelection();
    screenshot("window.png", m_window->frameGeometry());
}

void TestWindowResults::errorBoxShowsTheCause_data()
{
    QTest::addColumn<bool>("copyFails");
    QTest::addColumn<QString>("errorText");
    QTest::newRow("manifest that does not parse")
        << false << "Error: Failed to load app.  Check manifest.json.";
    QTest::newRow("app that cannot be copied") << true << "Failed to copy directory.";
}

// The box says what failed with the critical icon, shows why in view (the whole line, no
// scrolling, within the screen) and keeps the rest in its details; while it waits, the
// progress stands still and Cancel is off.
void TestWindowResults::errorBoxShowsTheCause()
{
    QFETCH(bool, copyFails);
    QFETCH(QString, errorText);
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Long names, so that the cause is one long line.
    const QString folder = tmp.filePath("a-folder-whose-name-is-long-enough-to-need-room");
    const QString app = copyFails
                            ? makeUncopyableApp(folder, "an-app-with-a-long-name-as-well")
                            : makeApp(folder, "an-app-with-a-long-name-as-well",
                                      "{\"app\": [1, 2,", QStringList());
    const QString expectedCause =
        copyFails ? QDir(app).filePath("loop") : QDir(app).filePath("manifest.json");

    QString text;
    QString informative;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool causeInView = false;
    bool boxOnScreen = false;
    bool progressStill = false;
    bool cancelOff = false;
    bool detailsHidden = false;
    const BoxCloser closer([&](QMessageBox *box) {
        text = box->text();
        informative = box->informativeText();
        icon = box->icon();
        auto *label = box->findChild<QLabel *>("qt_msgbox_informativelabel");
        QVERIFY(label);
        // Laid out as shown: the cause's label whole inside the box, as wide as it needs.
        causeInView = label->isVisible() && label->sizeHint().width() <= label->width()
                      && box->rect().contains(label->geometry());
        // Its content, that is: a window manager's border may reach past the screen's edge.
        boxOnScreen = box->screen()->availableGeometry().contains(box->geometry());
        detailsHidden = !box->detailedText().isEmpty();
        const int value = progressBar()->value();
        const int maximum = progressBar()->maximum();
        cancelOff = !m_window->findChild<QPushButton *>("cancelButton")->isEnabled();
        QTest::qWait(400);
        progressStill = maximum > 0 && progressBar()->maximum() == maximum
                        && progressBar()->value() == value;
        if (!copyFails) {
            QRect area = m_window->frameGeometry().united(box->frameGeometry());
            screenshot("error-box.png", area);
        }
    });
    QVERIFY(drop({app}));

    QCOMPARE(closer.boxes, 1);
    QCOMPARE(text, errorText);
    QCOMPARE(icon, QMessageBox::Critical);
    QVERIFY2(informative.contains(expectedCause), qPrintable(informative));
    if (!copyFails)
        QVERIFY2(informative.contains(": line 1, column "), qPrintable(informative));
    QVERIFY2(causeInView, qPrintable(informative));
    QVERIFY(boxOnScreen);
    QVERIFY(detailsHidden);
    QVERIFY(progressStill);
    QVERIFY(cancelOff);
    QVERIFY(m_window->findChild<QPushButton *>("cancelButton")->isEnabled());
    const QModelIndex row = model()->index(model()->rowCount() - 1);
    QCOMPARE(row.data(RunItemModel::StateRole).toInt(), int(RunItemModel::Failed));
    QCOMPARE(row.data(RunItemModel::ErrorRole).toString(), errorText);
    QVERIFY(row.data(RunItemModel::CauseRole).toString().contains(expectedCause));
}

// A long path is shortened in the middle wherever it is shown: the status text ends before
// the progress begins, the progress text keeps to its room, and the list's lines fit the
// list; the start and the app's own name stay in view.
void TestWindowResults::longPathsAreShortenedInTheMiddle()
{
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QString parent = tmp.path();
    for (int i = 0; i < 4; ++i)
        parent += QStringLiteral("/a-folder-with-a-long-name-for-the-window-%1").arg(i);
    const QString app = makeLargeApp(parent, "the-app-at-the-end", 96);
    QVERIFY(!app.isEmpty());
    auto *bar = qobject_cast<StatusBar *>(m_window->statusBar());
    QVERIFY(bar);

    int samples = 0;
    QStringList faults;
    QTimer watcher;
    watcher.setInterval(20);
    connect(&watcher, &QTimer::timeout, [&] {
        if (!m_app->isBusy() || !bar->currentMessage().startsWith("packaging "))
            return;
        ++samples;
        const QString shown = bar->shownMessage();
        const QRect room = bar->messageRect();
        QLabel *label = progressLabel();
        if (!shown.contains(Ellipsis) || !shown.startsWith("packaging /")
            || !shown.endsWith("at-the-end"))
            faults << "status shown as: " + shown;
        if (bar->fontMetrics().horizontalAdvance(shown) > room.width())
            faults << "status wider than its room: " + shown;
        if (label->isVisible() && room.right() >= label->x())
            faults << "status runs into the progress";
        if (label->fontMetrics().horizontalAdvance(label->text()) > label->contentsRect().width())
            faults << "progress text cut: " + label->text();
    });
    watcher.start();
    const BoxCloser closer;
    QVERIFY(drop({app}));
    watcher.stop();

    QVERIFY(samples > 0);
    faults.removeDuplicates();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    QCOMPARE(closer.boxes, 0);

    const QModelIndex row = model()->index(model()->rowCount() - 1);
    QCOMPARE(row.data(RunItemModel::StateRole).toInt(), int(RunItemModel::Done));
    QListView *list = m_window->itemList();
    const int width = list->visualRect(row).width();
    QVERIFY(width > 0 && width < list->fontMetrics().horizontalAdvance(app));
    const QStringList lines = RunItemDelegate::elidedLines(row, list->fontMetrics(), width - 8);
    QCOMPARE(lines.size(), 2);
    for (const QString &line : lines) {
        QVERIFY2(line.contains(Ellipsis), qPrintable(line));
        QVERIFY(list->fontMetrics().horizontalAdvance(line) <= width - 8);
    }
    QVERIFY2(lines.first().endsWith("the-app-at-the-end"), qPrintable(lines.first()));
    QVERIFY2(lines.last().startsWith("done: wrote ") && lines.last().endsWith(" s"),
             qPrintable(lines.last()));
}

// Two workers package the apps of a folder side by side: the text names the apps at work and
// the bar, which counts the batch's apps each as far as it has come, never goes back.
void TestWindowResults::batchBarNeverGoesBack()
{
    m_app->setMode(App::NormalMode);
    const EnvGuard jobs("KESTRIX_JOBS", "2");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QStringList names = {"one", "two", "three"};
    for (const QString &name : names)
        QVERIFY(!makeLargeApp(tmp.filePath("apps"), name, 64).isEmpty());

    QList<int> values;
    bool bothNamed = false;
    QTimer watcher;
    watcher.setInterval(5);
    connect(&watcher, &QTimer::timeout, [&] {
        if (!m_app->isBusy() || progressBar()->maximum() == 0)
            return;
        values << progressBar()->value();
        const QString text = progressLabel()->toolTip();
        int named = 0;
        for (const QString &name : names)
            named += text.contains(name + ": ") ? 1 : 0;
        bothNamed = bothNamed || named == 2;
    });
    watcher.start();
    const BoxCloser closer;
    const int first = model()->rowCount();
    QVERIFY(drop({tmp.filePath("apps")}));
    watcher.stop();

    QCOMPARE(closer.boxes, 0);
    QVERIFY(values.size() > 10);
    for (int i = 1; i < values.size(); ++i)
        QVERIFY2(values.at(i) >= values.at(i - 1),
                 qPrintable(QStringLiteral("the bar went back from %1 to %2")
                                .arg(values.at(i - 1))
                                .arg(values.at(i))));
    QVERIFY2(bothNamed, "the two apps at work were never named together");
    // The folder's row, then its apps below it, each with its package.
    QCOMPARE(statesFrom(first), QStringList({"done", "done", "done", "done"}));
    QCOMPARE(model()->index(first).data(RunItemModel::SummaryRole).toString().left(27),
             QString("done: 3 packages written in"));
    for (int row = first + 1; row < first + 4; ++row) {
        const QModelIndex index = model()->index(row);
        QCOMPARE(index.data(RunItemModel::DepthRole).toInt(), 1);
        const QString package = index.data(RunItemModel::ResultRole).toString();
        QCOMPARE(package, index.data(RunItemModel::PathRole).toString() + ".vellapp");
        QCOMPARE(index.data(RunItemModel::SizeRole).toLongLong(), QFileInfo(package).size());
        QVERIFY(index.data(RunItemModel::ElapsedRole).toLongLong() > 0);
    }
}

// A folder of apps, one of which cannot be packaged: the app's row fails with its cause, the
// others are done, and the folder's row says how many failed.
void TestWindowResults::batchWithAFailingApp()
{
    m_app->setMode(App::NormalMode);
    const EnvGuard jobs("KESTRIX_JOBS", "2");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.filePath("apps");
    const QString alpha = makeJavaScriptApp(root, "alpha");
    const QString broken = makeUncopyableApp(root, "broken");
    const QString charlie = makePythonApp(root, "charlie");
    const int first = model()->rowCount();
    const BoxCloser closer;
    QVERIFY(drop({root}));

    QCOMPARE(closer.boxes, 1);
    QCOMPARE(model()->rowCount(), first + 4);
    const QModelIndex folder = model()->index(first);
    QCOMPARE(folder.data(RunItemModel::StateRole).toInt(), int(RunItemModel::Failed));
    QCOMPARE(folder.data(RunItemModel::ErrorRole).toString(), QString("1 of 3 apps failed"));
    QCOMPARE(m_window->itemModel()->containingFolder(folder), root);
    QMap<QString, QModelIndex> apps;
    for (int row = first + 1; row < first + 4; ++row) {
        const QModelIndex index = model()->index(row);
        QCOMPARE(index.data(RunItemModel::DepthRole).toInt(), 1);
        apps.insert(index.data(RunItemModel::PathRole).toString(), index);
    }
    QCOMPARE(apps.keys(), QStringList({alpha, broken, charlie}));
    for (const QString &done : {alpha, charlie}) {
        QCOMPARE(apps[done].data(RunItemModel::StateRole).toInt(), int(RunItemModel::Done));
        QCOMPARE(apps[done].data(RunItemModel::ResultRole).toString(), done + ".vellapp");
    }
    const QModelIndex failed = apps[broken];
    QCOMPARE(failed.data(RunItemModel::StateRole).toInt(), int(RunItemModel::Failed));
    QVERIFY(failed.data(RunItemModel::ResultRole).toString().isEmpty());
    QVERIFY(!QFileInfo::exists(broken + ".vellapp"));
    const QString cause = failed.data(RunItemModel::CauseRole).toString();
    QVERIFY2(cause.contains(QDir(broken).filePath("loop") + ": it leads back to " + broken),
             qPrintable(cause));
}

// "-list" and "-check" in the window: each item ends done with what it found, or failed with
// its cause in an error box, and nothing is written anywhere.
void TestWindowResults::lookingShowsWhatWasFound()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString packages = tmp.filePath("packages");
    const QString apps = tmp.filePath("apps");
    const QString clock = makeJavaScriptApp(packages, "clock");
    m_app->setMode(App::NormalMode);
    QVERIFY(m_app->handleFilePath(clock));
    QVERIFY(Kestrix::removeDir(clock));
    const QString package = clock + ".vellapp";
    const QString pong = makePythonApp(apps, "pong");
    const QString broken = makeApp(apps, "broken", "{\"app\": {\"runtime\": \"qtscript\"}}",
                                   QStringList());
    const auto state = [&tmp]() {
        QStringList entries;
        QDirIterator it(tmp.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            entries << it.filePath() + ' ' + QString::number(it.fileInfo().size()) + ' '
                           + it.fileInfo().lastModified().toString(Qt::ISODateWithMs);
        }
        entries.sort();
        return entries;
    };
    const QStringList before = state();

    // The package named, and the packages below a folder.
    m_app->setMode(App::ListMode);
    const int first = model()->rowCount();
    {
        const BoxCloser closer;
        QVERIFY(drop({package, packages}));
        QCOMPARE(closer.boxes, 0);
    }
    QCOMPARE(statesFrom(first), QStringList({"done", "done"}));
    quint64 bytes = 0;
    const QVector<ZipEntryNames::Entry> entries = Kestrix::listPackage(package);
    for (const ZipEntryNames::Entry &entry : entries)
        bytes += entry.size;
    const QString listed = QString("%1 entries, %2 bytes").arg(entries.size()).arg(bytes);
    const QRegularExpression took("^done in \\d+\\.\\d s: ");
    for (int row = first; row < first + 2; ++row) {
        const QString summary = model()->index(row).data(RunItemModel::SummaryRole).toString();
        QVERIFY2(took.match(summary).hasMatch(), qPrintable(summary));
        QCOMPARE(summary.mid(took.match(summary).capturedLength()),
                 row == first ? "listed " + listed : "listed 1 package: " + listed);
        QVERIFY(model()->index(row).data(RunItemModel::ResultRole).toString().isEmpty());
    }

    // An app that would package, one that would not, and the folder that holds both.
    m_app->setMode(App::CheckMode);
    const int checked = model()->rowCount();
    QStringList boxTexts;
    {
        const BoxCloser closer([&boxTexts](QMessageBox *box) { boxTexts << box->text(); });
        QVERIFY(drop({pong, broken, apps}));
        QCOMPARE(closer.boxes, 2);
    }
    m_app->setMode(App::NormalMode);
    QCOMPARE(statesFrom(checked), QStringList({"done", "failed", "failed"}));
    const QString summary = model()->index(checked).data(RunItemModel::SummaryRole).toString();
    QVERIFY2(took.match(summary).hasMatch(), qPrintable(summary));
    const Kestrix::PackagingCheck check = Kestrix::checkPackaging(pong);
    QVERIFY(check.packages);
    QCOMPARE(summary.mid(took.match(summary).capturedLength()),
             QString("would package %1 files (%2 bytes) in %3 folders, %4 Python sources "
                     "encrypted")
                 .arg(check.files)
                 .arg(check.bytes)
                 .arg(check.folders + 1)
                 .arg(check.encryptedSources.size()));
    const QString refusal = broken + " would not package: " + QDir(broken).filePath("manifest.json")
                            + ": its \"app\" object has no \"title\" member, which every app needs";
    for (int row = checked + 1; row < checked + 3; ++row)
        QCOMPARE(model()->index(row).data(RunItemModel::ErrorRole).toString(), refusal);
    QCOMPARE(boxTexts, QStringList({refusal, refusal}));
    QCOMPARE(state(), before);
}

// A package opened from a file manager runs the desktop entry's command: the program unpacks
// it and its window stays open, its list saying where the app went, until the user closes it.
void TestWindowResults::packageOpenedFromTheDesktopEntry()
{
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QTemporaryDir settings;
    QVERIFY(tmp.isValid() && settings.isValid());
    const QString app = makeJavaScriptApp(tmp.path(), "alpha");
    QVERIFY(m_app->handleFilePath(app));
    QVERIFY(QDir().rename(app, tmp.filePath("sources")));
    const QString package = tmp.filePath("alpha.vellapp");

    // The entry's command line, as the file manager fills it in.
    QString exec;
    for (const QByteArray &line : readFile(sourceFile("dist/kestrix.desktop")).split('\n')) {
        if (line.startsWith("Exec="))
            exec = QString::fromUtf8(line.mid(5));
    }
    QStringList arguments = exec.split(' ', Qt::SkipEmptyParts);
    QCOMPARE(arguments.takeFirst(), QString("kestrix"));
    QCOMPARE(arguments.takeLast(), QString("%F"));
    arguments << package;

    QProcessEnvironment environment = headlessEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", qEnvironmentVariable("DISPLAY"));
    environment.insert("XDG_CONFIG_HOME", settings.path());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(kestrixProgram(), arguments);
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(app).isDir(), 60000);
    QTest::qWait(1500);
    QCOMPARE(program.state(), QProcess::Running);

    // Its window is on the screen, framed by the window manager, until the user closes it.
    m_window->hide();
    if (!qEnvironmentVariableIsEmpty("KESTRIX_SCREENSHOT_DIR")) {
        ProcessOptions options;
        options.environment = environment;
        // The window's place, and the frame the window manager put around it.
        const QString info = QString::fromUtf8(
            runProcess("xwininfo", {"-name", "Kestrix"}, options).out);
        const QString frame = QString::fromUtf8(
            runProcess("xprop", {"-name", "Kestrix", "_NET_FRAME_EXTENTS"}, options).out);
        const auto number = [&](const char *key) {
            const QRegularExpression pattern(QString(key) + ":\\s+(-?\\d+)");
            return pattern.match(info).captured(1).toInt();
        };
        const QRegularExpression extents("= (\\d+), (\\d+), (\\d+), (\\d+)");
        const QRegularExpressionMatch margins = extents.match(frame);
        const QRect window(number("Absolute upper-left X"), number("Absolute upper-left Y"),
                           number("Width"), number("Height"));
        screenshot("opened-from-file-manager.png",
                   window.adjusted(-margins.captured(1).toInt(), -margins.captured(3).toInt(),
                                   margins.captured(2).toInt(), margins.captured(4).toInt()));
    }
    const QString closer = buildDir() + QStringLiteral("/kestrix_closewindow");
    // On a busy machine the window manager may take its time to map the framed window.
    int closed = 1;
    for (int attempt = 0; attempt < 60 && closed != 0; ++attempt) {
        closed = QProcess::execute(closer, {QString::number(program.processId())});
        if (closed != 0)
            QTest::qWait(500);
    }
    QCOMPARE(closed, 0);
    QVERIFY(program.waitForFinished(5000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));

    // What that window's list said: the same package opened here.
    QVERIFY(Kestrix::removeDir(app));
    QVERIFY(m_app->handleFilePath(package));
    const QModelIndex row = model()->index(model()->rowCount() - 1);
    QCOMPARE(row.data(RunItemModel::StateRole).toInt(), int(RunItemModel::Done));
    QCOMPARE(row.data(RunItemModel::ResultRole).toString(), app);
    QVERIFY2(row.data(RunItemModel::SummaryRole).toString().startsWith("done: unpacked to " + app
                                                                       + " ("),
             qPrintable(row.data(RunItemModel::SummaryRole).toString()));
}

// Without a display nobody could close the window: "-stay-open" changes nothing there, and
// the program ends after its paths with the exit code that tells how they went.
void TestWindowResults::stayOpenWithoutDisplayEnds()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = makeJavaScriptApp(tmp.path(), "alpha");
    ProcessOptions options;
    options.environment = headlessEnvironment();
    const ProcessResult result =
        runProcess(kestrixProgram(), {"-stay-open", "-verbose", app}, options);
    QVERIFY(result.endedNormally());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, ("packaging " + app + "\nidle\n").toUtf8());
    QVERIFY(QFileInfo(app + ".vellapp").isFile());
}

int main(int argc, char **argv)
{
    XServer server;
    const QByteArray display = server.start();
    if (display.isEmpty()) {
        std::fprintf(stderr, "Could not start Xvfb for the window test\n");
        return 1;
    }
    WindowManager windowManager;
    const bool managed = windowManager.start(display);
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    QTemporaryDir settings;
    if (!settings.isValid())
        return 1;
    qputenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit());

    int result;
    {
        App app(argc, argv);
        TestWindowResults test(&app, managed);
        QTEST_SET_MAIN_SOURCE_PATH
        result = QTest::qExec(&test, argc, argv);
    }
    return result;
}

#include "tst_windowresults.moc"
