#pragma once

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QString>
#include <QVector>

class App;

// The items of the window's runs, one row each, oldest first: every path dropped or given,
// and below a directory of apps each app the batch packaged. A row shows the item's state
// and, once it has ended, its result (the package or folder written, its size, how long it
// took) or why it failed. The model follows the application object's signals: the items'
// own, and the error texts with their causes that the message boxes show.
class RunItemModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum State { Waiting, Working, Done, Failed, Cancelled };
    Q_ENUM(State)

    enum Role {
        PathRole = Qt::UserRole + 1, // QString: the path as given, or the batch's app
        StateRole, // int: a State
        ResultRole, // QString: the package or folder written; empty when none
        SizeRole, // qint64: its size in bytes, -1 while unknown
        ElapsedRole, // qint64: milliseconds the work took, -1 while unknown
        ErrorRole, // QString: the error text of a failure
        CauseRole, // QString: why, with the paths concerned; may hold several lines
        DepthRole, // int: 0 for a path of the run, 1 for an app of a batch
        SummaryRole, // QString: the state and the result or the error, in one line
    };

    // Follows the application object; app is not owned.
    explicit RunItemModel(App *app, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The folder that holds the row's result, or the item itself; empty when there is none.
    QString containingFolder(const QModelIndex &index) const;
    // The error text and its cause, as one text to copy; empty for a row without a failure.
    QString failureText(const QModelIndex &index) const;

    // While the user reads an error box, the work in hand waits for it: that time is not
    // counted in how long the item took. Called with true when the box opens, false when it
    // has been closed.
    void setWaitingForUser(bool waiting);

    // The state as the list shows it ("waiting", "done" and so on).
    static QString stateName(State state);
    // A duration as the list shows it ("0.4 s", "2 min 5 s").
    static QString durationText(qint64 ms);

private slots:
    void onQueued(const QString &path);
    void onStarted(const QString &path);
    void onResult(const QString &path);
    void onFound(const QString &text);
    void onError(const QString &text);
    void onFinished(const QString &path, bool handled);
    void onBatchAppStarted(const QString &appPath);
    void onBatchAppReported(const QString &appPath, const QString &failure, qint64 elapsedMs);
    void onBusyChanged(bool busy);

private:
    struct Item
    {
        QString path;
        int depth = 0;
        State state = Waiting;
        QString result;
        // What a path that writes nothing ("-list", "-check") found.
        QString finding;
        qint64 size = -1;
        qint64 elapsedMs = -1;
        QString error;
        QString cause;
        QElapsedTimer timer;
        // Of the time since the timer started, the part spent waiting for the user.
        qint64 waitedMs = 0;
        // For a directory of apps: how many of its apps were packaged and how many failed.
        int appsDone = 0;
        int appsFailed = 0;
    };

    QString summary(const Item &item) const;
    static QString packagesText(int count);
    void setResult(Item &item, const QString &path);
    void changed(int row);
    // The row of the batch's app, searched from the current item on; -1 when none.
    int batchAppRow(const QString &appPath) const;

    App *m_app;
    QVector<Item> m_items;
    // The row of the path being handled; -1 between paths.
    int m_current = -1;
    // Runs while an error box waits for the user.
    QElapsedTimer m_userWait;
};
