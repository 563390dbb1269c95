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
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardItemModel>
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
    void longPathsAreShortenedInTheMiddle_data();
    void longPathsAreShortenedInTheMiddle();
    void causeWrapsBetweenWords();
    void batchFraction_data();
    void batchFraction();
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
    // Whether the rows `first` to `first + count - 1` are as high as their texts need at the
    // list's width, one below the other; otherwise why not.
    struct RowsCheck
    {
        bool fits = false;
        QString error;
        operator bool() const { return fits; }
    };
    RowsCheck rowsFitTheirTexts(int first, int count) const;
    // The windows titled "Kestrix" of the process `pid` that are on the screen.
    QStringList mappedWindowsOf(qint64 pid, const ProcessOptions &options) const;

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
    // The user takes a while to read the box; meanwhile the progress names the item that
    // failed, with its place in the run.
    QString progressWhileBoxWaits;
    qint64 boxMs = 0;
    const BoxCloser closer([&](QMessageBox *) {
        QElapsedTimer reading;
        reading.start();
        progressWhileBoxWaits = progressLabel()->toolTip();
        QTest::qWait(800);
        boxMs = reading.elapsed();
    });
    QElapsedTimer dropping;
    dropping.start();
    QVERIFY(drop({alpha, broken, charlie}));
    const qint64 dropMs = dropping.elapsed();
    disconnect(watch);

    QCOMPARE(closer.boxes, 1);
    QCOMPARE(waitingWhileFirstWorks, QStringList({"working", "waiting", "waiting"}));
    QCOMPARE(progressWhileBoxWaits, QString("broken (2 of 3)"));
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
    // How long the item took is the work's time: the time the box waited for the user is
    // not in it.
    const qint64 failedMs = failed.data(RunItemModel::ElapsedRole).toLongLong();
    QVERIFY2(failedMs <= dropMs - boxMs,
             qPrintable(QStringLiteral("%1 ms for the failed item; the drop took %2 ms, of "
                                       "which the box waited %3 ms")
                            .arg(failedMs)
                            .arg(dropMs)
                            .arg(boxMs)));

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
    const QString failureText = broken + ": Error: Failed to load app.  Check manifest.json.\n"
                                + cause;
    m_window->copyCause(failed);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), failureText);

    // The same through the row's menu, as the user copies it: a right click on the failed
    // row offers what fits it.
    QGuiApplication::clipboard()->clear();
    QTRY_VERIFY(QGuiApplication::clipboard()->text().isEmpty());
    QStringList offered;
    QTimer picker;
    picker.setInterval(20);
    connect(&picker, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu || !offered.isEmpty())
            return;
        for (QAction *action : menu->actions()) {
            offered << action->text() + (action->isEnabled() ? "" : " (off)");
            if (action->text() == "Copy Cause")
                menu->setActiveAction(action);
        }
        QTest::keyClick(menu, Qt::Key_Return);
    });
    picker.start();
    const QPoint onRow = list->viewport()->mapTo(m_window, list->visualRect(failed).center());
    QTest::mouseClick(m_window->windowHandle(), Qt::RightButton, Qt::NoModifier, onRow);
    QTRY_VERIFY(!offered.isEmpty());
    picker.stop();
    QCOMPARE(offered, QStringList({"Open Containing Folder (off)", "Copy Cause"}));
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), failureText);

    // The picture shows the rows as they are, with the pointer off them.
    list->clearSelection();
    list->setCurrentIndex(QModelIndex());
    QTest::mouseMove(m_window->windowHandle(),
                     m_window->centralWidget()->mapTo(m_window, QPoint(4, 4)));
    screenshot("window.png", m_window->frameGeometry());

    // The user makes the window narrower, and wider again, its height as it was: each time
    // the rows are laid out anew for the width, the cause wrapping to more lines or fewer,
    // and no row runs into the next.
    const QSize opened = m_window->size();
    const int causeLines = RunItemDelegate::wrappedCause(failed, list->font(),
                                                         list->viewport()->width()).size();
    for (const QSize &size : {QSize(330, opened.height()), opened}) {
        m_window->windowHandle()->resize(size);
        QTRY_COMPARE(m_window->size(), size);
        QTRY_VERIFY2(rowsFitTheirTexts(first, 3), qPrintable(rowsFitTheirTexts(first, 3).error));
    }
    m_window->windowHandle()->resize(QSize(330, opened.height()));
    QTRY_COMPARE(m_window->width(), 330);
    QVERIFY(RunItemDelegate::wrappedCause(failed, list->font(), list->viewport()->width()).size()
            > causeLines);
    QTRY_VERIFY2(rowsFitTheirTexts(first, 3), qPrintable(rowsFitTheirTexts(first, 3).error));
    m_window->windowHandle()->resize(opened);
    QTRY_COMPARE(m_window->size(), opened);
}

TestWindowResults::RowsCheck TestWindowResults::rowsFitTheirTexts(int first, int count) const
{
    QListView *list = m_window->itemList();
    RowsCheck check;
    QStyleOptionViewItem option;
    option.font = list->font();
    option.widget = list;
    for (int row = first; row < first + count; ++row) {
        const QModelIndex index = model()->index(row);
        const QRect rect = list->visualRect(index);
        const int needed = list->itemDelegate()->sizeHint(option, index).height();
        if (rect.height() != needed || rect.width() != list->viewport()->width()) {
            check.error = QStringLiteral("row %1 is %2 by %3, its texts need a height of %4 "
                                         "in a list %5 wide")
                              .arg(row).arg(rect.width()).arg(rect.height()).arg(needed)
                              .arg(list->viewport()->width());
            return check;
        }
        if (row > first && rect.top() <= list->visualRect(model()->index(row - 1)).bottom()) {
            check.error = QStringLiteral("row %1 runs into the one before").arg(row);
            return check;
        }
    }
    check.fits = true;
    return check;
}

void TestWindowResults::errorBoxShowsTheCause_data()
{
    QTest::addColumn<bool>("copyFails");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("appName");
    // Whether the cause's line fits beside the icon within the screen, so that it is shown
    // whole, on one line.
    QTest::addColumn<bool>("wholeLines");
    const QString loadFailure = "Error: Failed to load app.  Check manifest.json.";
    // Long names, so that the cause is one long line.
    const QString longFolder = "a-folder-whose-name-is-long-enough-to-need-room/and-more-room";
    const QString longApp = "an-app-with-a-long-name-as-well";
    QTest::newRow("manifest that does not parse")
        << false << loadFailure << "apps" << "broken" << true;
    QTest::newRow("manifest that does not parse, in a deep folder")
        << false << loadFailure << longFolder << longApp << false;
    QTest::newRow("app that cannot be copied")
        << true << "Failed to copy directory." << longFolder << longApp << false;
}

// The box says what failed with the critical icon, shows why in view (each line of the cause
// whole where it fits the screen, no scrolling, within the screen) and keeps the rest in its
// details; while it waits, the progress stands still and Cancel is off. The box's title is
// the program's, so that "Error" is said once, and the cause begins with the user's file,
// not with a name of the program's insides.
void TestWindowResults::errorBoxShowsTheCause()
{
    QFETCH(bool, copyFails);
    QFETCH(QString, errorText);
    QFETCH(QString, folder);
    QFETCH(QString, appName);
    QFETCH(bool, wholeLines);
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.filePath(folder);
    const QString app = copyFails ? makeUncopyableApp(root, appName)
                                  : makeApp(root, appName, "{\"app\": [1, 2,", QStringList());
    const QString expectedCause =
        copyFails ? QDir(app).filePath("loop") : QDir(app).filePath("manifest.json");

    QString title;
    QString text;
    QString informative;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool causeInView = false;
    bool linesWhole = false;
    bool boxOnScreen = false;
    bool progressStill = false;
    bool cancelOff = false;
    bool detailsHidden = false;
    const BoxCloser closer([&](QMessageBox *box) {
        title = box->windowTitle();
        text = box->text();
        informative = box->informativeText();
        icon = box->icon();
        auto *label = box->findChild<QLabel *>("qt_msgbox_informativelabel");
        QVERIFY(label);
        // Laid out as shown: the cause's label whole inside the box, as wide as it needs.
        causeInView = label->isVisible() && label->sizeHint().width() <= label->width()
                      && box->rect().contains(label->geometry())
                      && label->heightForWidth(label->width()) <= label->height();
        // No line of the cause is broken: at its width the label is no taller than it would
        // be with all the room in the world.
        linesWhole = label->heightForWidth(label->width()) == label->heightForWidth(100000);
        // Its content, that is: a window manager's border may reach past the screen's edge.
        boxOnScreen = box->screen()->availableGeometry().contains(box->geometry());
        detailsHidden = !box->detailedText().isEmpty();
        const int value = progressBar()->value();
        const int maximum = progressBar()->maximum();
        cancelOff = !m_window->findChild<QPushButton *>("cancelButton")->isEnabled();
        QTest::qWait(400);
        progressStill = maximum > 0 && progressBar()->maximum() == maximum
                        && progressBar()->value() == value;
        if (!copyFails && wholeLines) {
            QRect area = m_window->frameGeometry().united(box->frameGeometry());
            screenshot("error-box.png", area);
        }
    });
    QVERIFY(drop({app}));

    QCOMPARE(closer.boxes, 1);
    QCOMPARE(title, QString("Kestrix"));
    QCOMPARE(text, errorText);
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE((title + text + informative).count("Error"), errorText.count("Error"));
    QVERIFY2(errorText.count("Error") <= 1, qPrintable(errorText));
    // Its first line names the user's file; it does not begin with a name of the program's
    // own classes (AppFactory, PackagingPipelineTask).
    QVERIFY2(informative.section('\n', 0, 0).contains(expectedCause), qPrintable(informative));
    QVERIFY2(!QRegularExpression("^[A-Z][a-z]+[A-Z][A-Za-z]*\\b").match(informative).hasMatch(),
             qPrintable(informative));
    if (!copyFails)
        QVERIFY2(informative.contains(": line 1, column "), qPrintable(informative));
    QVERIFY2(causeInView, qPrintable(informative));
    if (wholeLines)
        QVERIFY2(linesWhole, qPrintable(informative));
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

void TestWindowResults::longPathsAreShortenedInTheMiddle_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("resizedWhileWorking");
    QTest::newRow("window as it opens") << 0 << false;
    QTest::newRow("narrow window") << 360 << false;
    QTest::newRow("window narrowed while working") << 360 << true;
}

// A long path is shortened in the middle wherever it is shown: the status text ends before
// the progress begins, the progress text keeps to its room, and the list's lines fit the
// list; the start and the app's own name stay in view. So it is on a narrow window, and on
// one that the user narrows while the work runs.
void TestWindowResults::longPathsAreShortenedInTheMiddle()
{
    QFETCH(int, width);
    QFETCH(bool, resizedWhileWorking);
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
    const QSize opened = m_window->size();
    // As the user drags the window's edge: through the window system and its manager.
    const QSize narrow(width, opened.height());
    if (width > 0 && !resizedWhileWorking) {
        // The window has heard that the last run ended (its progress no longer takes room)
        // before the user drags its edge.
        QTRY_VERIFY(!progressLabel()->isVisible());
        // A drag goes on until the window follows it: a request that came while the window
        // still laid out the last run's rows may have met their width.
        for (int tries = 0; tries < 25 && m_window->size() != narrow; ++tries) {
            m_window->windowHandle()->resize(narrow);
            QTest::qWait(200);
        }
        QCOMPARE(m_window->size(), narrow);
    }

    int samples = 0;
    int samplesNarrow = 0;
    bool resized = false;
    QStringList faults;
    QTimer watcher;
    watcher.setInterval(20);
    connect(&watcher, &QTimer::timeout, [&] {
        const QString message = bar->currentMessage();
        if (!m_app->isBusy() || !message.startsWith("packaging "))
            return;
        ++samples;
        if (m_window->width() == width)
            ++samplesNarrow;
        const QString shown = bar->shownMessage();
        const QRect room = bar->messageRect();
        QLabel *label = progressLabel();
        // Shortened in the middle: a start and an end of the message, the ellipsis between.
        const int cut = shown.indexOf(Ellipsis);
        if (cut <= 0 || cut == shown.size() - 1 || !message.startsWith(shown.left(cut))
            || !message.endsWith(shown.mid(cut + 1)))
            faults << "status shown as: " + shown;
        if (width == 0 && (!shown.startsWith("packaging /") || !shown.endsWith("at-the-end")))
            faults << "status shown as: " + shown;
        if (bar->fontMetrics().horizontalAdvance(shown) > room.width())
            faults << "status wider than its room: " + shown;
        // A blank or more between them, so that they never read as one text.
        if (label->isVisible()
            && room.right() + bar->fontMetrics().horizontalAdvance(' ') >= label->x())
            faults << "status runs into the progress";
        // The status text is shortened only where the progress text beside it fills its room.
        if (label->isVisible() && shown != message
            && label->fontMetrics().horizontalAdvance(label->text())
                   < label->contentsRect().width() - label->fontMetrics().averageCharWidth())
            faults << "status shortened beside free room: " + shown + " | " + label->text();
        if (label->fontMetrics().horizontalAdvance(label->text()) > label->contentsRect().width())
            faults << "progress text cut: " + label->text();
        if (!label->toolTip().isEmpty() && !label->toolTip().startsWith("the-app-at-the-end"))
            faults << "progress names another item: " + label->toolTip();
        if (resizedWhileWorking && !resized) {
            m_window->windowHandle()->resize(narrow);
            resized = true;
        }
    });
    watcher.start();
    const BoxCloser closer;
    QVERIFY(drop({app}));
    watcher.stop();

    QVERIFY(samples > 0);
    if (width > 0)
        QVERIFY2(samplesNarrow > 0, "the narrow window was never seen at work");
    faults.removeDuplicates();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    QCOMPARE(closer.boxes, 0);

    // The list is laid out anew for the window's width, and its lines fit it.
    const QModelIndex row = model()->index(model()->rowCount() - 1);
    QCOMPARE(row.data(RunItemModel::StateRole).toInt(), int(RunItemModel::Done));
    QListView *list = m_window->itemList();
    QTRY_COMPARE(list->visualRect(row).width(), list->viewport()->width());
    const int rowWidth = list->visualRect(row).width();
    QVERIFY(rowWidth > 0 && rowWidth < list->fontMetrics().horizontalAdvance(app));
    const QStringList lines = RunItemDelegate::elidedLines(row, list->fontMetrics(), rowWidth - 8);
    QCOMPARE(lines.size(), 2);
    for (const QString &line : lines) {
        QVERIFY2(line.contains(Ellipsis), qPrintable(line));
        QVERIFY(list->fontMetrics().horizontalAdvance(line) <= rowWidth - 8);
    }
    QVERIFY2(lines.first().endsWith("the-app-at-the-end"), qPrintable(lines.first()));
    QVERIFY2(lines.last().startsWith("done: wrote ") && lines.last().endsWith(" s"),
             qPrintable(lines.last()));

    if (m_window->size() != opened) {
        m_window->windowHandle()->resize(opened);
        QTRY_COMPARE(m_window->size(), opened);
    }
}

// A cause below a failed row wraps where the row ends, between words; a word wider than the
// row (a long path) is broken where the row ends. Nothing of it is lost or drawn past the row.
void TestWindowResults::causeWrapsBetweenWords()
{
    const QString path = "/tmp/apps/a-folder-with-a-long-name/broken/manifest.json";
    const QString cause = path + ": line 1, column 23: parse error: premature EOF";
    QStandardItemModel rows;
    auto *item = new QStandardItem;
    item->setData(cause + "\n" + cause, RunItemModel::CauseRole);
    rows.appendRow(item);
    const QModelIndex index = rows.index(0, 0);
    const QFont font = m_window->itemList()->font();
    const QFontMetrics metrics(font);
    const int wordsWidth = metrics.horizontalAdvance("premature EOF");
    int pathBroken = 0;
    for (int width = wordsWidth; width <= metrics.horizontalAdvance(cause) + 20; width += 7) {
        const QStringList lines = RunItemDelegate::wrappedCause(index, font, width);
        QVERIFY(!lines.isEmpty());
        // Each of the cause's two lines begins a wrapped line of its own.
        const int second = lines.lastIndexOf(QRegularExpression("^/tmp/apps/.*"));
        QVERIFY(second > 0);
        QCOMPARE(lines.mid(0, second).join(QString()), cause);
        QCOMPARE(lines.mid(second).join(QString()), cause);
        for (int i = 0; i < lines.size(); ++i) {
            const QString line = lines.at(i);
            QVERIFY2(metrics.horizontalAdvance(line.trimmed()) <= width,
                     qPrintable(QStringLiteral("%1 wider than %2").arg(line).arg(width)));
            const bool lastOfItsLine = i == second - 1 || i == lines.size() - 1;
            // A line that ends inside a word is a piece of a word wider than the row: a path.
            if (!lastOfItsLine && !line.endsWith(' ')) {
                QVERIFY2(!line.contains(' ') && (path + ':').contains(line),
                         qPrintable(QStringLiteral("at %1: \"%2\" then \"%3\"")
                                        .arg(width)
                                        .arg(line, lines.at(i + 1))));
                ++pathBroken;
            }
        }
    }
    QVERIFY2(pathBroken > 0, "no row was narrower than the path");
}

void TestWindowResults::batchFraction_data()
{
    using Fractions = QHash<QString, double>;
    using Bytes = QHash<QString, qint64>;
    QTest::addColumn<Fractions>("fractions");
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<int>("apps");
    QTest::addColumn<double>("expected");
    QTest::newRow("nothing begun") << Fractions() << Bytes({{"a", 10}, {"b", 10}}) << 2 << 0.0;
    QTest::newRow("two apps of one size, one done")
        << Fractions({{"a", 1.0}}) << Bytes({{"a", 100}, {"b", 100}}) << 2 << 0.5;
    QTest::newRow("small app done, the large one begun")
        << Fractions({{"small", 1.0}, {"large", 0.1}})
        << Bytes({{"small", 10}, {"large", 990}}) << 2 << (10 + 99) / 1000.0;
    QTest::newRow("both at work, halfway each")
        << Fractions({{"a", 0.5}, {"b", 0.5}}) << Bytes({{"a", 300}, {"b", 700}}) << 2 << 0.5;
    QTest::newRow("an app of no bytes done")
        << Fractions({{"empty", 1.0}}) << Bytes({{"empty", 0}, {"b", 50}}) << 2 << 0.0;
    QTest::newRow("apps not measured count alike")
        << Fractions({{"a", 1.0}, {"b", 0.5}}) << Bytes() << 4 << 1.5 / 4;
    QTest::newRow("no app holds a byte")
        << Fractions({{"a", 1.0}}) << Bytes({{"a", 0}, {"b", 0}}) << 2 << 0.5;
    QTest::newRow("all done") << Fractions({{"a", 1.0}, {"b", 1.0}})
                              << Bytes({{"a", 1}, {"b", 1 << 30}}) << 2 << 1.0;
}

// The batch's bar counts bytes: an app's part weighs as much as it holds.
void TestWindowResults::batchFraction()
{
    using Fractions = QHash<QString, double>;
    using Bytes = QHash<QString, qint64>;
    QFETCH(Fractions, fractions);
    QFETCH(Bytes, bytes);
    QFETCH(int, apps);
    QFETCH(double, expected);
    QCOMPARE(MainWindow::batchFraction(fractions, bytes, apps), expected);
}

// Two workers package the apps of a folder side by side: the text names the apps at work and
// the bar, which counts the bytes of the batch's apps, each app as far as it has come, never
// goes back.
void TestWindowResults::batchBarNeverGoesBack()
{
    m_app->setMode(App::NormalMode);
    const EnvGuard jobs("KESTRIX_JOBS", "2");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Apps of different sizes: the bar counts their bytes.
    const QStringList names = {"one", "two", "three"};
    const QList<int> mebibytes = {64, 8, 48};
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(!makeLargeApp(tmp.filePath("apps"), names.at(i), mebibytes.at(i)).isEmpty());

    QList<int> values;
    bool bothNamed = false;
    QTimer watcher;
    watcher.setInterval(5);
    connect(&watcher, &QTimer::timeout, [&] {
        if (!m_app->isBusy() || progressBar()->maximum() == 0)
            return;
        values << progressBar()->value();
        // "one: zipping, three (1 of 1)": each app at work, with its phase when it is in one.
        QStringList named;
        for (const QString &part : progressLabel()->toolTip().split(", "))
            named << part.section(" (", 0, 0).section(": ", 0, 0);
        int atWork = 0;
        for (const QString &name : names)
            atWork += named.contains(name) ? 1 : 0;
        bothNamed = bothNamed || atWork == 2;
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

// The windows of the process on the screen: their ids, as xwininfo names them.
QStringList TestWindowResults::mappedWindowsOf(qint64 pid, const ProcessOptions &options) const
{
    QStringList windows;
    const QString tree = QString::fromUtf8(runProcess("xwininfo", {"-root", "-tree"}, options).out);
    static const QRegularExpression named(R"(^\s*(0x[0-9a-f]+) "Kestrix":)",
                                          QRegularExpression::MultilineOption);
    for (auto it = named.globalMatch(tree); it.hasNext();) {
        const QString id = it.next().captured(1);
        const QString pidLine =
            QString::fromUtf8(runProcess("xprop", {"-id", id, "_NET_WM_PID"}, options).out);
        const QString info = QString::fromUtf8(runProcess("xwininfo", {"-id", id}, options).out);
        if (pidLine.trimmed().endsWith(" = " + QString::number(pid))
            && info.contains("Map State: IsViewable"))
            windows << id;
    }
    return windows;
}

// A package opened from a file manager: the desktop's launcher runs the entry's command
// ("kestrix" from PATH, the package in place of %F, a path with a blank in it as one
// argument). The program unpacks it and its window, of the size it has at a first start,
// stays open, its list saying where the app went, until the user closes it.
void TestWindowResults::packageOpenedFromTheDesktopEntry()
{
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QTemporaryDir settings;
    QTemporaryDir bin;
    QVERIFY(tmp.isValid() && settings.isValid() && bin.isValid());
    const QString folder = tmp.filePath("my packages");
    const QString app = makeJavaScriptApp(folder, "alpha");
    QVERIFY(m_app->handleFilePath(app));
    QVERIFY(QDir().rename(app, tmp.filePath("sources")));
    const QString package = QDir(folder).filePath("alpha.vellapp");

    // "kestrix" on the PATH the launcher searches: the program, with its process id and its
    // exit code noted for the test.
    const QString pidFile = bin.filePath("pid");
    const QString codeFile = bin.filePath("exit-code");
    const QString wrapper = bin.filePath("kestrix");
    QVERIFY(writeFile(wrapper, QStringLiteral("#!/bin/sh\n\"%1\" \"$@\" &\necho $! > \"%2\"\n"
                                              "wait $!\necho $? > \"%3\"\n")
                                   .arg(kestrixProgram(), pidFile, codeFile)
                                   .toUtf8()));
    QVERIFY(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner
                                               | QFile::ExeOwner));

    QProcessEnvironment environment = headlessEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", qEnvironmentVariable("DISPLAY"));
    environment.insert("XDG_CONFIG_HOME", settings.path());
    environment.insert("PATH", bin.path() + ':' + qEnvironmentVariable("PATH"));
    ProcessOptions options;
    options.environment = environment;
    const ProcessResult launched =
        runProcess("gio", {"launch", sourceFile("dist/kestrix.desktop"), package}, options);
    QVERIFY2(launched.endedNormally() && launched.exitCode == 0, launched.err.constData());
    // What the wrapper noted, once it has noted it.
    const auto noted = [](const QString &path) {
        QFile file(path);
        const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        return text.endsWith('\n') ? text.trimmed() : QByteArray();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!noted(pidFile).isEmpty(), 20000);
    const qint64 pid = noted(pidFile).toLongLong();
    QVERIFY(pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(app).isDir(), 60000);

    // Its window is on the screen, framed by the window manager, at the size of a first start,
    // and stays there.
    m_window->hide();
    QStringList windows;
    for (int attempt = 0; attempt < 120 && windows.isEmpty(); ++attempt) {
        windows = mappedWindowsOf(pid, options);
        if (windows.isEmpty())
            QTest::qWait(500);
    }
    QCOMPARE(windows.size(), 1);
    QTest::qWait(1500);
    QVERIFY(!QFileInfo::exists(codeFile));
    QCOMPARE(mappedWindowsOf(pid, options), windows);
    const QString info =
        QString::fromUtf8(runProcess("xwininfo", {"-id", windows.first()}, options).out);
    const auto number = [&](const char *key) {
        const QRegularExpression pattern(QString(key) + ":\\s+(-?\\d+)");
        return pattern.match(info).captured(1).toInt();
    };
    QCOMPARE(QSize(number("Width"), number("Height")), QSize(640, 480));
    if (!qEnvironmentVariableIsEmpty("KESTRIX_SCREENSHOT_DIR")) {
        // The window's place, and the frame the window manager put around it.
        const QString frame = QString::fromUtf8(
            runProcess("xprop", {"-id", windows.first(), "_NET_FRAME_EXTENTS"}, options).out);
        const QRegularExpression extents("= (\\d+), (\\d+), (\\d+), (\\d+)");
        const QRegularExpressionMatch margins = extents.match(frame);
        const QRect window(number("Absolute upper-left X"), number("Absolute upper-left Y"),
                           number("Width"), number("Height"));
        screenshot("opened-from-file-manager.png",
                   window.adjusted(-margins.captured(1).toInt(), -margins.captured(3).toInt(),
                                   margins.captured(2).toInt(), margins.captured(4).toInt()));
    }
    const QString closer = buildDir() + QStringLiteral("/kestrix_closewindow");
    QCOMPARE(QProcess::execute(closer, {QString::number(pid)}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!noted(codeFile).isEmpty(), 10000);
    QCOMPARE(noted(codeFile), QByteArray("0"));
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
