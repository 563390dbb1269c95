#include "mainwindow.h"

#include "app.h"
#include "interruption.h"
#include "progress.h"
#include "runitemdelegate.h"
#include "runitemmodel.h"
#include "statusbar.h"
#include "terminalprogress.h"
#include "ui_mainwindow.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSet>
#include <QSettings>
#include <QStatusBar>
#include <QUrl>

#include <iostream>

namespace {

// At most ten updates of the progress a second.
constexpr int ProgressIntervalMs = 100;
// The bar's steps where the total is known.
constexpr int ProgressSteps = 1000;
// The progress text takes at most this part of the status bar; the message has the rest.
constexpr double ProgressTextShare = 0.3;
// A message box shows this many lines of the cause in view; the details hold them all.
constexpr int CauseLinesInView = 8;
// A message box is at most this part of the screen wide.
constexpr double CauseScreenShare = 0.8;

// The user's settings of the program are kept under the organization domain (on Linux in
// $XDG_CONFIG_HOME/<domain>/Kestrix.conf).
const QString SettingsOrganization = QStringLiteral(KESTRIX_ORGANIZATION_DOMAIN);
const QString SettingsApplication = QStringLiteral("Kestrix");
const QString GeometryKey = QStringLiteral("window/geometry");

} // namespace

MainWindow::MainWindow(App *app, QWidget *parent)
    : QMainWindow(parent, Qt::WindowFlags())
    , m_app(app)
    , m_ui(new Ui::MainWindow)
    , m_items(new RunItemModel(app, this))
{
    setAcceptDrops(true);
    m_ui->setupUi(this);
    statusBar()->show();

    // The list of items fills the window below the drop hint, which keeps only the room its
    // text needs.
    m_ui->gridLayout->setRowStretch(1, 1);
    m_ui->itemList->setModel(m_items);
    m_ui->itemList->setItemDelegate(new RunItemDelegate(m_ui->itemList));
    m_ui->itemList->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows are laid out anew whenever the list's size changes: a cause wraps to the width.
    // (A list laid out from top to bottom adjusts itself only to changes of its height, unless
    // it wraps its texts.)
    m_ui->itemList->setResizeMode(QListView::Adjust);
    m_ui->itemList->setWordWrap(true);
    // The list keeps the row at work in view.
    connect(m_items, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int) {
                m_ui->itemList->scrollTo(m_items->index(first));
            });
    connect(m_ui->itemList, &QListView::activated, this, &MainWindow::openContainingFolder);
    connect(m_ui->itemList, &QWidget::customContextMenuRequested, this,
            &MainWindow::showItemMenu);
    connect(m_app, &App::itemStarted, this, &MainWindow::onItemStarted);
    connect(m_app, &App::batchStarted, this, &MainWindow::onBatchStarted);
    // An app of the batch that has been reported is done, whether it was seen at work or not.
    connect(m_app, &App::batchAppReported, this,
            [this](const QString &appPath) { m_appFractions[appPath] = 1.0; });

    // The progress widgets sit at the right end of the status bar, beside the status text,
    // and only while work runs.
    m_progressLabel = new QLabel(statusBar());
    m_progressLabel->setObjectName(QStringLiteral("progressLabel"));
    m_progressBar = new QProgressBar(statusBar());
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setMaximumWidth(120);
    m_cancelButton = new QPushButton(tr("Cancel"), statusBar());
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    for (QWidget *widget : {static_cast<QWidget *>(m_progressLabel),
                            static_cast<QWidget *>(m_progressBar),
                            static_cast<QWidget *>(m_cancelButton)}) {
        statusBar()->addPermanentWidget(widget);
        widget->hide();
    }
    connect(m_cancelButton, &QPushButton::clicked, m_app, &App::cancel);
    connect(m_app, &App::busyChanged, this, &MainWindow::onBusyChanged);
    m_progressTimer.setInterval(ProgressIntervalMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &MainWindow::showProgress);

    // Where the user left the window last time; 640 by 480 on the first start.
    const QSettings settings(SettingsOrganization, SettingsApplication);
    const QByteArray geometry = settings.value(GeometryKey).toByteArray();
    if (!geometry.isEmpty())
        restoreGeometry(geometry);

    // The status text stays until the next one replaces it.
    connect(m_app, SIGNAL(statusChanged(QString)), m_ui->statusbar, SLOT(showMessage(QString)));
    connect(m_app, &App::error, this, &MainWindow::onAppError);

    QApplication::setQuitOnLastWindowClosed(true);

    // Headless, nobody can see the window: it still receives every text and keeps its state,
    // but draws nothing. Drawing a status text and the busy bar's animation would otherwise
    // take processor time from the work for every app of a batch.
    if (App::isHeadless())
        setUpdatesEnabled(false);
}

MainWindow::~MainWindow()
{
    delete m_ui;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QSettings settings(SettingsOrganization, SettingsApplication);
    settings.setValue(GeometryKey, saveGeometry());

    // Closing while work runs cancels it, and the program ends once it has stopped: the
    // application closes the window again then. No question is asked.
    if (m_app->isBusy()) {
        event->ignore();
        m_app->quitWhenIdle();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    if (!event->mimeData()->hasUrls())
        return;

    // The dropped paths join the queue after those that wait already. While work runs that
    // is all: they are handled after the current ones, and the drop returns at once.
    const QList<QUrl> urls = event->mimeData()->urls();
    for (const QUrl &url : urls) {
        const QString path = droppedPath(url);
        if (!path.isEmpty())
            m_app->queuePath(path);
    }
    if (!m_app->isBusy())
        m_app->handleQueuedPaths();
    event->acceptProposedAction();
}

QString MainWindow::droppedPath(const QUrl &url)
{
    // A URL that names no local file has no path; handled as an empty (or relative) path it
    // would name the working directory and package every app below it. So only a file URL
    // of this machine, with an absolute path to something that exists, is taken.
    if (!url.isValid() || !url.isLocalFile())
        return QString();
    QUrl local(url);
    if (local.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        local.setHost(QString());
    if (!local.host().isEmpty())
        return QString(); // another machine's file, as a network share would name it
    const QString path = local.toLocalFile();
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || !QFileInfo::exists(path))
        return QString();
    return path;
}

void MainWindow::onAppError(QString text)
{
    // Without a visible display nobody could close a message box, and an interrupted program
    // must not wait for one: the text goes to standard error instead, one line each.
    if (App::isHeadless() || Interruption::isRequested()) {
        const TerminalProgress::Writing writing;
        std::cerr << text.toLocal8Bit().constData() << std::endl;
        return;
    }

    // The work waits for the box (and a batch starts no further app): the progress stands
    // still meanwhile, as it stood when the error came (the item it names is the one that
    // failed), and Cancel, which the box would not let anyone reach, is off. The time the box
    // waits is the user's, not the item's.
    if (m_app->isBusy())
        showProgress();
    m_boxOpen = true;
    m_progressTimer.stop();
    if (m_progressBar->maximum() == 0)
        m_progressBar->setRange(0, ProgressSteps);
    m_cancelButton->setEnabled(false);
    m_items->setWaitingForUser(true);

    // Over the window, which the window manager keeps it with.
    QMessageBox *box = new QMessageBox(this);
    box->setWindowTitle(windowTitle());
    box->setIcon(QMessageBox::Critical);
    // The error text says what failed; the cause in view says why, and about which file;
    // the details hold everything the work wrote about it.
    box->setText(text);
    const QString cause = m_app->errorCause();
    QStringList causeLines = cause.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (causeLines.size() > CauseLinesInView) {
        causeLines = causeLines.mid(0, CauseLinesInView);
        causeLines << tr("(more in the details)");
    }
    box->setInformativeText(causeLines.join(QLatin1Char('\n')));
    const QString details = m_app->errorDetails();
    box->setDetailedText(details.isEmpty() ? cause : details);
    // A path is one word that cannot be broken: the cause's room is made as wide as its
    // longest line, within the screen beside the icon, so that each line is read whole and
    // without scrolling. A longer line wraps.
    auto *causeLabel = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    auto *grid = qobject_cast<QGridLayout *>(box->layout());
    if (causeLabel && grid) {
        const QFontMetrics metrics(causeLabel->font());
        int widest = 0;
        for (const QString &line : qAsConst(causeLines))
            widest = qMax(widest, metrics.horizontalAdvance(line));
        const QMargins margins = grid->contentsMargins();
        int besides = margins.left() + margins.right() + grid->horizontalSpacing();
        if (auto *icon = box->findChild<QLabel *>(QStringLiteral("qt_msgboxex_icon_label")))
            besides += icon->sizeHint().width();
        const int room = int(screen()->availableGeometry().width() * CauseScreenShare) - besides;
        causeLabel->setMinimumWidth(qMin(widest + metrics.averageCharWidth(), room));
    }
    box->exec();
    delete box;

    m_items->setWaitingForUser(false);
    m_boxOpen = false;
    m_cancelButton->setEnabled(true);
    if (m_app->isBusy()) {
        showProgress();
        m_progressTimer.start();
    }
}

RunItemModel *MainWindow::itemModel() const
{
    return m_items;
}

QListView *MainWindow::itemList() const
{
    return m_ui->itemList;
}

void MainWindow::openContainingFolder(const QModelIndex &index)
{
    const QString folder = m_items->containingFolder(index);
    if (!folder.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void MainWindow::copyCause(const QModelIndex &index)
{
    const QString text = m_items->failureText(index);
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void MainWindow::showItemMenu(const QPoint &position)
{
    const QModelIndex index = m_ui->itemList->indexAt(position);
    if (!index.isValid())
        return;
    QMenu menu(this);
    QAction *open = menu.addAction(tr("Open Containing Folder"));
    open->setEnabled(!m_items->containingFolder(index).isEmpty());
    QAction *copy = menu.addAction(tr("Copy Cause"));
    copy->setEnabled(!m_items->failureText(index).isEmpty());
    QAction *chosen = menu.exec(m_ui->itemList->viewport()->mapToGlobal(position));
    if (chosen == open)
        openContainingFolder(index);
    else if (chosen == copy)
        copyCause(index);
}

void MainWindow::onItemStarted()
{
    m_batchApps = 0;
    m_appBytes.clear();
    m_appFractions.clear();
}

void MainWindow::onBatchStarted(const QStringList &apps, const QList<qint64> &bytes)
{
    m_batchApps = apps.size();
    m_appBytes.clear();
    for (int i = 0; i < apps.size(); ++i)
        m_appBytes.insert(apps.at(i), bytes.value(i));
    m_appFractions.clear();
}

double MainWindow::batchFraction(const QHash<QString, double> &fractions,
                                 const QHash<QString, qint64> &bytes, int apps)
{
    if (apps <= 0)
        return 0.0;
    qint64 total = 0;
    for (const qint64 appBytes : bytes)
        total += qMax<qint64>(0, appBytes);
    double done = 0;
    for (auto it = fractions.cbegin(); it != fractions.cend(); ++it) {
        const double part = qBound(0.0, it.value(), 1.0);
        done += total > 0 ? part * double(qMax<qint64>(0, bytes.value(it.key()))) : part;
    }
    return qBound(0.0, done / (total > 0 ? double(total) : double(apps)), 1.0);
}

void MainWindow::onBusyChanged(bool busy)
{
    m_progressLabel->setVisible(busy);
    m_progressBar->setVisible(busy);
    m_cancelButton->setVisible(busy);
    if (!busy) {
        m_progressTimer.stop();
        // The next run's text begins afresh, and takes no room before it has any. The status
        // bar's layout is made anew without the hidden widgets: otherwise it may keep their
        // room as its least width, and the window could not be made narrower.
        m_progressText.clear();
        fitProgressText();
        statusBar()->layout()->invalidate();
        statusBar()->layout()->activate();
        return;
    }
    showProgress();
    m_progressTimer.start();
}

void MainWindow::showProgress()
{
    if (m_boxOpen)
        return;
    QString text;
    if (m_batchApps > 0) {
        // A batch: the bar counts the bytes of its apps, each app as far as it has come, so
        // that it never goes back while the apps run side by side; the text names each app at
        // work, with its phase when it is in one.
        const QVector<Progress::State> states = Progress::states();
        QStringList working;
        QSet<QString> atWork;
        for (const Progress::State &state : states) {
            atWork.insert(state.item);
            if (!m_appBytes.contains(state.item))
                continue; // the folder's own account, or no item
            QString name = QFileInfo(state.item).fileName();
            if (state.phase != Progress::NoPhase) {
                name += QStringLiteral(": ") + Progress::phaseName(state.phase);
                // The copy counts its bytes without knowing their total: the app's size is it.
                const qint64 total = state.total > 0 || state.phase != Progress::Copying
                                         ? state.total
                                         : m_appBytes.value(state.item);
                double &fraction = m_appFractions[state.item];
                fraction = qMax(fraction, packagingFraction(state.phase, state.done, total));
            }
            working << name;
        }
        // An app no longer at work is finished, and one seen between phases keeps its part.
        for (auto it = m_appFractions.begin(); it != m_appFractions.end(); ++it) {
            if (!atWork.contains(it.key()))
                it.value() = 1.0;
        }
        text = working.join(QStringLiteral(", "));
        if (m_app->pathsInRun() > 1) {
            text += (text.isEmpty() ? QString() : QStringLiteral(" "))
                    + tr("(%1 of %2)").arg(qMin(m_app->pathsDone() + 1, m_app->pathsInRun()))
                          .arg(m_app->pathsInRun());
        }
        m_progressBar->setRange(0, ProgressSteps);
        m_progressBar->setValue(
            int(batchFraction(m_appFractions, m_appBytes, m_batchApps) * ProgressSteps));
    } else {
        const Progress::State state = Progress::state();
        text = progressText(state.item, Progress::phaseName(state.phase), m_app->pathsDone(),
                            m_app->pathsInRun());
        if (state.phase != Progress::NoPhase && state.total > 0) {
            m_progressBar->setRange(0, ProgressSteps);
            m_progressBar->setValue(
                int(qBound<qint64>(0, state.done * ProgressSteps / state.total, ProgressSteps)));
        } else {
            // No total known: the bar only shows that the work goes on.
            m_progressBar->setRange(0, 0);
        }
    }
    m_progressText = text;
    fitProgressText();
}

void MainWindow::fitProgressText()
{
    // The status text and the progress text share the room left of the bar. The progress
    // text takes what it needs, up to its share of the status bar and never more than half
    // of that room, so that the status text keeps some on a narrow window too; the status
    // text has the rest (StatusBar shortens it to that).
    const QFontMetrics metrics = m_progressLabel->fontMetrics();
    const int room = qMin(int(statusBar()->width() * ProgressTextShare), m_progressBar->x() / 2);
    const QString shown = metrics.elidedText(m_progressText, Qt::ElideMiddle, qMax(0, room));
    m_progressLabel->setFixedWidth(metrics.horizontalAdvance(shown));
    m_progressLabel->setText(shown);
    m_progressLabel->setToolTip(m_progressText);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    // A narrower window leaves the progress text less room, also while a box holds it still.
    if (m_app->isBusy())
        fitProgressText();
}

double MainWindow::packagingFraction(int phase, qint64 done, qint64 total)
{
    // The phases of packaging, in the order they come.
    static const int order[] = {Progress::Copying, Progress::EncryptingSources,
                                Progress::Zipping, Progress::Encrypting, Progress::Verifying};
    constexpr int count = int(sizeof order / sizeof order[0]);
    for (int i = 0; i < count; ++i) {
        if (order[i] != phase)
            continue;
        const double step = total > 0 ? qBound(0.0, double(done) / double(total), 1.0) : 0.0;
        return (i + step) / count;
    }
    return 0.0;
}

QString MainWindow::progressText(const QString &item, const QString &phase, int done, int inRun)
{
    QString text = QFileInfo(item).fileName();
    if (!phase.isEmpty())
        text = text.isEmpty() ? phase : text + QStringLiteral(": ") + phase;
    if (inRun > 1) {
        const QString count = tr("(%1 of %2)").arg(qMin(done + 1, inRun)).arg(inRun);
        text = text.isEmpty() ? count : text + QLatin1Char(' ') + count;
    }
    return text;
}
