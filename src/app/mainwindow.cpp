#include "mainwindow.h"

#include "app.h"
#include "interruption.h"
#include "ui_mainwindow.h"

#include <QDragEnterEvent>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QStatusBar>
#include <QUrl>

#include <iostream>

MainWindow::MainWindow(App *app, QWidget *parent)
    : QMainWindow(parent, Qt::WindowFlags())
    , m_app(app)
    , m_ui(new Ui::MainWindow)
{
    setAcceptDrops(true);
    m_ui->setupUi(this);
    statusBar()->show();

    // The status text stays until the next one replaces it.
    connect(m_app, SIGNAL(statusChanged(QString)), m_ui->statusbar, SLOT(showMessage(QString)));
    connect(m_app, &App::error, this, &MainWindow::onAppError);

    QApplication::setQuitOnLastWindowClosed(true);
}

MainWindow::~MainWindow()
{
    delete m_ui;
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

    const QList<QUrl> urls = event->mimeData()->urls();
    for (const QUrl &url : urls) {
        // What an interruption stops, it stops for good: the rest of the drop included.
        if (Interruption::isRequested())
            break;
        const QString path = droppedPath(url);
        if (!path.isEmpty())
            m_app->handleFilePath(path);
    }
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
