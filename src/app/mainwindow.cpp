#include "mainwindow.h"

#include "app.h"
#include "ui_mainwindow.h"

#include <QDragEnterEvent>
#include <QDropEvent>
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
        // A URL that is no local file has no path here; handling it as an empty path would
        // package every app below the working directory.
        if (!url.isLocalFile())
            continue;
        m_app->handleFilePath(url.toLocalFile());
    }
    event->acceptProposedAction();
}

void MainWindow::onAppError(QString text)
{
    // Without a visible display nobody could close a message box: the text goes to standard
    // error instead, one line each.
    if (App::isHeadless()) {
        std::cerr << text.toLocal8Bit().constData() << std::endl;
        return;
    }

    QMessageBox *box = new QMessageBox();
    box->setText(QStringLiteral("Error"));
    box->setInformativeText(text);
    box->exec();
    delete box;
}
