#include "mainwindow.h"

#include "app.h"
#include "interruption.h"
#include "progress.h"
#include "terminalprogress.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QUrl>

#include <iostream>

namespace {

// At most ten updates of the progress a second.
constexpr int ProgressIntervalMs = 100;
// The bar's steps where the total is known.
constexpr int ProgressSteps = 1000;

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
{
    setAcceptDrops(true);
    m_ui->setupUi(this);
    statusBar()->show();

    // The progress widgets sit at the right end of the status bar, beside the status text,
    // and only while work runs.
    m_progressLabel = new QLabel(statusBar());
    m_progressLabel->setObjectName(QStringLiteral("progressLabel"));
    m_progressBar = new QProgressBar(statusBar());
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setMaximumWidth(160);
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

    QMessageBox *box = new QMessageBox();
    box->setText(QStringLiteral("Error"));
    box->setInformativeText(text);
    // The fixed text says what failed; the details say why, and about which file.
    const QString cause = m_app->errorCause();
    if (!cause.isEmpty())
        box->setDetailedText(cause);
    box->exec();
    delete box;
}

void MainWindow::onBusyChanged(bool busy)
{
    m_progressLabel->setVisible(busy);
    m_progressBar->setVisible(busy);
    m_cancelButton->setVisible(busy);
    if (!busy) {
        m_progressTimer.stop();
        return;
    }
    showProgress();
    m_progressTimer.start();
}

void MainWindow::showProgress()
{
    const Progress::State state = Progress::state();
    m_progressLabel->setText(progressText(state.item, Progress::phaseName(state.phase),
                                          m_app->pathsDone(), m_app->pathsInRun()));
    if (state.phase != Progress::NoPhase && state.total > 0) {
        m_progressBar->setRange(0, ProgressSteps);
        m_progressBar->setValue(
            int(qBound<qint64>(0, state.done * ProgressSteps / state.total, ProgressSteps)));
    } else {
        // No total known: the bar only shows that the work goes on.
        m_progressBar->setRange(0, 0);
    }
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
