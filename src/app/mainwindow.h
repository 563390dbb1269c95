#pragma once

#include <QHash>
#include <QMainWindow>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>

class App;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QListView;
class QModelIndex;
class QProgressBar;
class QPushButton;
class QResizeEvent;
class QUrl;
class RunItemModel;

namespace Ui {
class MainWindow;
}

// The program's one window: a drop target for app folders and package files. Below the drop
// hint it lists the items of its runs with their states, results and causes; an item's result
// folder can be opened and its cause copied. Status texts of the application object appear in
// its status bar, each error text in a message box with the cause in view. While work runs,
// the status bar also shows its progress (the items at work, their phases, a bar that fills
// where the total is known, the count of a run of several paths) and a Cancel button; while a
// message box waits, the progress stands still. Texts too long for their place are shortened
// in the middle. The window remembers its size and place from one run to the next.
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

    // The part of an app's packaging that is done, from 0 to 1, as its phases follow one
    // another (copying, encrypting sources, zipping, encrypting, verifying) and the count of
    // the phase's step goes on.
    static double packagingFraction(int phase, qint64 done, qint64 total);

    // The part of a batch that is done, from 0 to 1: each app's part (`fractions`, by path;
    // an app not named there has not begun) counted by the bytes it holds (`bytes`, by path),
    // so that a large app weighs as much as the many small ones that hold as much. When no
    // app holds a byte (or none was measured), each of the `apps` counts the same.
    static double batchFraction(const QHash<QString, double> &fractions,
                                const QHash<QString, qint64> &bytes, int apps);

    // The list of items and the view that shows it.
    RunItemModel *itemModel() const;
    QListView *itemList() const;

public slots:
    // Opens the folder that holds the item's result in the desktop's file manager.
    void openContainingFolder(const QModelIndex &index);
    // Puts the item's error and cause on the clipboard.
    void copyCause(const QModelIndex &index);

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    void onAppError(QString text);
    void onBusyChanged(bool busy);
    void showProgress();
    void onItemStarted();
    void onBatchStarted(const QStringList &apps, const QList<qint64> &bytes);
    void showItemMenu(const QPoint &position);

private:
    // Shows the progress text in the room it has now: as wide as the text, up to a share of
    // the status bar, shortened in the middle beyond that.
    void fitProgressText();

    App *m_app;
    // The widgets of mainwindow.ui; the window owns them through Qt's parent chain.
    Ui::MainWindow *m_ui;
    // The progress widgets of the status bar, shown while work runs.
    QLabel *m_progressLabel;
    QProgressBar *m_progressBar;
    QPushButton *m_cancelButton;
    QTimer m_progressTimer;
    RunItemModel *m_items;
    // While a message box waits, the progress stands still.
    bool m_boxOpen = false;
    // The text beside the bar, as the progress last gave it.
    QString m_progressText;
    // The batch in hand: the number of its apps (0 outside a batch), the bytes each holds, and
    // how far each app that has been seen at work or reported has come; an app no longer at
    // work is done.
    int m_batchApps = 0;
    QHash<QString, qint64> m_appBytes;
    QHash<QString, double> m_appFractions;
};
