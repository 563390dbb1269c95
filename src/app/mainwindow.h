#pragma once

#include <QMainWindow>
#include <QString>
#include <QTimer>

class App;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QUrl;

namespace Ui {
class MainWindow;
}

// The program's one window: a drop target for app folders and package files. Status texts
// of the application object appear in its status bar, each error text in a message box.
// While work runs, the status bar also shows its progress (the item, its phase, a bar that
// fills where the total is known, the count of a run of several paths) and a Cancel button.
// The window remembers its size and place from one run to the next.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // app handles the dropped paths; it is not owned.
    explicit MainWindow(App *app, QWidget *parent = nullptr);
    ~MainWindow() override;

    // The local path that a dropped URL names, or an empty text for a URL to be ignored:
    // anything but a file URL of this machine (no host, or "localhost"), an empty or
    // relative path, and a path where nothing exists.
    static QString droppedPath(const QUrl &url);

    // The text beside the progress bar: the item's name and its phase, with the count of
    // the paths of a run of more than one ("pong: zipping (2 of 3)").
    static QString progressText(const QString &item, const QString &phase, int done,
                                int inRun);

protected:
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    void onAppError(QString text);
    void onBusyChanged(bool busy);
    void showProgress();

private:
    App *m_app;
    // The widgets of mainwindow.ui; the window owns them through Qt's parent chain.
    Ui::MainWindow *m_ui;
    // The progress widgets of the status bar, shown while work runs.
    QLabel *m_progressLabel;
    QProgressBar *m_progressBar;
    QPushButton *m_cancelButton;
    QTimer m_progressTimer;
};
