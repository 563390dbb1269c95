#include "runitemmodel.h"

#include "app.h"
#include "filetree.h"
#include "interruption.h"
#include "terminalprogress.h"

#include <QFileInfo>

RunItemModel::RunItemModel(App *app, QObject *parent)
    : QAbstractListModel(parent)
    , m_app(app)
{
    connect(app, &App::itemQueued, this, &RunItemModel::onQueued);
    connect(app, &App::itemStarted, this, &RunItemModel::onStarted);
    connect(app, &App::resultWritten, this, &RunItemModel::onResult);
    connect(app, &App::resultFound, this, &RunItemModel::onFound);
    connect(app, &App::error, this, &RunItemModel::onError);
    connect(app, &App::itemFinished, this, &RunItemModel::onFinished);
    connect(app, &App::batchAppStarted, this, &RunItemModel::onBatchAppStarted);
    connect(app, &App::batchAppReported, this, &RunItemModel::onBatchAppReported);
    connect(app, &App::busyChanged, this, &RunItemModel::onBusyChanged);
}

int RunItemModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_items.size();
}

QVariant RunItemModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_items.size())
        return QVariant();
    const Item &item = m_items.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case PathRole:
        return item.path;
    case Qt::ToolTipRole: {
        QString tip = item.path + QLatin1Char('\n') + summary(item);
        if (!item.cause.isEmpty())
            tip += QLatin1Char('\n') + item.cause;
        return tip;
    }
    case StateRole:
        return int(item.state);
    case ResultRole:
        return item.result;
    case SizeRole:
        return item.size;
    case ElapsedRole:
        return item.elapsedMs;
    case ErrorRole:
        return item.error;
    case CauseRole:
        return item.cause;
    case DepthRole:
        return item.depth;
    case SummaryRole:
        return summary(item);
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> RunItemModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(PathRole, "path");
    names.insert(StateRole, "state");
    names.insert(ResultRole, "result");
    names.insert(SizeRole, "size");
    names.insert(ElapsedRole, "elapsed");
    names.insert(ErrorRole, "error");
    names.insert(CauseRole, "cause");
    names.insert(DepthRole, "depth");
    names.insert(SummaryRole, "summary");
    return names;
}

QString RunItemModel::containingFolder(const QModelIndex &index) const
{
    if (!index.isValid() || index.row() >= m_items.size())
        return QString();
    const Item &item = m_items.at(index.row());
    if (!item.result.isEmpty())
        return QFileInfo(item.result).absolutePath();
    // A directory of apps holds the packages written below it.
    if (item.appsDone > 0)
        return QFileInfo(item.path).absoluteFilePath();
    return QString();
}

QString RunItemModel::failureText(const QModelIndex &index) const
{
    if (!index.isValid() || index.row() >= m_items.size())
        return QString();
    const Item &item = m_items.at(index.row());
    if (item.error.isEmpty())
        return QString();
    QString text = item.path + QStringLiteral(": ") + item.error;
    if (!item.cause.isEmpty())
        text += QLatin1Char('\n') + item.cause;
    return text;
}

QString RunItemModel::stateName(State state)
{
    switch (state) {
    case Waiting:
        return tr("waiting");
    case Working:
        return tr("working");
    case Done:
        return tr("done");
    case Failed:
        return tr("failed");
    case Cancelled:
        return tr("cancelled");
    }
    return QString();
}

QString RunItemModel::durationText(qint64 ms)
{
    if (ms < 60 * 1000)
        return tr("%1 s").arg(ms / 1000.0, 0, 'f', 1);
    const qint64 seconds = (ms + 500) / 1000;
    return tr("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
}

QString RunItemModel::packagesText(int count)
{
    return count == 1 ? tr("1 package written") : tr("%1 packages written").arg(count);
}

QString RunItemModel::summary(const Item &item) const
{
    QString text = stateName(item.state);
    const QString time = item.elapsedMs >= 0 ? durationText(item.elapsedMs) : QString();
    switch (item.state) {
    case Waiting:
    case Cancelled:
        break;
    case Working:
        if (item.appsDone + item.appsFailed > 0)
            text += QStringLiteral(": ") + packagesText(item.appsDone);
        break;
    case Done:
        if (!item.result.isEmpty()) {
            const QString what = QFileInfo(item.result).isDir() ? tr("unpacked to %1")
                                                                 : tr("wrote %1");
            text += QStringLiteral(": ") + what.arg(item.result);
            if (item.size >= 0)
                text += QStringLiteral(" (%1)").arg(TerminalProgress::bytesText(item.size));
        } else if (item.appsDone > 0) {
            text += QStringLiteral(": ") + packagesText(item.appsDone);
        }
        if (!time.isEmpty())
            text += QLatin1Char(' ') + tr("in %1").arg(time);
        // What was found, after the time: it may end in a number of its own.
        if (item.result.isEmpty() && !item.finding.isEmpty())
            text += QStringLiteral(": ") + item.finding;
        break;
    case Failed:
        if (!time.isEmpty())
            text += QLatin1Char(' ') + tr("after %1").arg(time);
        text += QStringLiteral(": ") + item.error;
        break;
    }
    return text;
}

void RunItemModel::setResult(Item &item, const QString &path)
{
    item.result = path;
    item.size = FileTree::treeBytes(path);
}

void RunItemModel::changed(int row)
{
    const QModelIndex changedIndex = index(row);
    emit dataChanged(changedIndex, changedIndex);
}

void RunItemModel::onQueued(const QString &path)
{
    beginInsertRows(QModelIndex(), m_items.size(), m_items.size());
    Item item;
    item.path = path;
    m_items.append(item);
    endInsertRows();
}

void RunItemModel::onStarted(const QString &path)
{
    // The first waiting row of the path; a path handled without waiting gets a row of its own.
    m_current = -1;
    for (int row = 0; row < m_items.size() && m_current < 0; ++row) {
        const Item &item = m_items.at(row);
        if (item.depth == 0 && item.state == Waiting && item.path == path)
            m_current = row;
    }
    if (m_current < 0) {
        onQueued(path);
        m_current = m_items.size() - 1;
    }
    Item &item = m_items[m_current];
    item.state = Working;
    item.timer.start();
    changed(m_current);
}

void RunItemModel::onResult(const QString &path)
{
    if (m_current < 0)
        return;
    setResult(m_items[m_current], path);
    changed(m_current);
}

void RunItemModel::onFound(const QString &text)
{
    if (m_current < 0)
        return;
    m_items[m_current].finding = text;
    changed(m_current);
}

void RunItemModel::onError(const QString &text)
{
    if (m_current < 0)
        return;
    // The failure of the batch's app whose reports come now, else of the path itself.
    int row = m_current;
    for (int child = m_current + 1; child < m_items.size() && m_items.at(child).depth == 1;
         ++child) {
        if (m_items.at(child).state == Working)
            row = child;
    }
    Item &item = m_items[row];
    const QString cause = m_app->errorCause();
    if (item.error.isEmpty()) {
        item.error = text;
        item.cause = cause;
    } else {
        // A further failure of the same item (the batch's search): kept with the causes.
        item.cause += (item.cause.isEmpty() ? QString() : QStringLiteral("\n")) + text;
        if (!cause.isEmpty())
            item.cause += QLatin1Char('\n') + cause;
    }
    changed(row);
}

void RunItemModel::onFinished(const QString &path, bool handled)
{
    Q_UNUSED(path)
    if (m_current < 0)
        return;
    const bool cancelled = m_app->wasCancelled() || Interruption::isRequested();
    Item &item = m_items[m_current];
    item.elapsedMs = qMax<qint64>(0, item.timer.elapsed() - item.waitedMs);
    if (cancelled)
        item.state = Cancelled;
    else if (!item.error.isEmpty())
        item.state = Failed;
    else if (item.appsFailed > 0)
        item.state = Failed;
    else if (handled)
        item.state = Done;
    else
        item.state = Failed;
    if (item.state == Failed && item.error.isEmpty()) {
        item.error = item.appsFailed > 0
                         ? tr("%1 of %2 apps failed")
                               .arg(item.appsFailed)
                               .arg(item.appsFailed + item.appsDone)
                         : tr("Nothing was done: not a folder or a .vellapp file");
    }
    changed(m_current);
    // Apps of a batch still at work when it ended were cancelled with it.
    for (int child = m_current + 1; child < m_items.size() && m_items.at(child).depth == 1;
         ++child) {
        if (m_items.at(child).state == Working) {
            m_items[child].state = Cancelled;
            changed(child);
        }
    }
    m_current = -1;
}

int RunItemModel::batchAppRow(const QString &appPath) const
{
    if (m_current < 0)
        return -1;
    for (int row = m_current + 1; row < m_items.size() && m_items.at(row).depth == 1; ++row) {
        if (m_items.at(row).path == appPath)
            return row;
    }
    return -1;
}

void RunItemModel::onBatchAppStarted(const QString &appPath)
{
    if (m_current < 0)
        return;
    // Below the directory's row, after the apps already listed.
    int row = m_current + 1;
    while (row < m_items.size() && m_items.at(row).depth == 1)
        ++row;
    beginInsertRows(QModelIndex(), row, row);
    Item item;
    item.path = appPath;
    item.depth = 1;
    item.state = Working;
    m_items.insert(row, item);
    endInsertRows();
}

void RunItemModel::onBatchAppReported(const QString &appPath, const QString &failure,
                                      qint64 elapsedMs)
{
    const int row = batchAppRow(appPath);
    if (row < 0)
        return;
    Item &item = m_items[row];
    item.elapsedMs = elapsedMs;
    Item &batch = m_items[m_current];
    if (failure.isEmpty() && !Interruption::isRequested()) {
        item.state = Done;
        const QString package = App::packagePathFor(appPath);
        if (QFileInfo(package).isFile())
            setResult(item, package);
        ++batch.appsDone;
    } else if (!failure.isEmpty()) {
        item.state = Failed;
        if (item.error.isEmpty())
            item.error = failure;
        ++batch.appsFailed;
    } else {
        item.state = Cancelled;
    }
    changed(row);
    changed(m_current);
}

void RunItemModel::setWaitingForUser(bool waiting)
{
    if (waiting) {
        m_userWait.start();
        return;
    }
    if (m_userWait.isValid() && m_current >= 0)
        m_items[m_current].waitedMs += m_userWait.elapsed();
    m_userWait.invalidate();
}

void RunItemModel::onBusyChanged(bool busy)
{
    if (busy)
        return;
    // What still waits when a run ends was dropped by a cancel.
    for (int row = 0; row < m_items.size(); ++row) {
        if (m_items.at(row).state == Waiting) {
            m_items[row].state = Cancelled;
            changed(row);
        }
    }
}
