#pragma once

#include <QMainWindow>
#include <QString>

class App;
class QDragEnterEvent;
class QDropEvent;
class QUrl;

namespace Ui {
class MainWindow;
}

// The program's one window: a drop target for app folders and package files. Status texts
// of the application object appear in its status bar, each error text in a message box.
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

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    void onAppError(QString text);

private:
    App *m_app;
    // The widgets of mainwindow.ui; the window owns them through Qt's parent chain.
    Ui::MainWindow *m_ui;
};
