#include "batchpackager.h"

#include "app.h"
#include "environmentnumber.h"
#include "filetree.h"
#include "interruption.h"
#include "kestrix.h"
#include "progress.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

namespace {

// One message that a worker's work wrote, kept until the app's turn comes.
struct KeptMessage
{
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
};

// The messages of the app that this thread packages; null on every other thread.
thread_local QVector<KeptMessage> *t_appMessages = nullptr;

// While a batch runs, the message handler keeps the messages of the workers' threads with
// their app, and passes every other message on to the handler that was installed before.
class WorkerMessages
{
public:
    WorkerMessages()
    {
        const std::lock_guard<std::mutex> lock(s_mutex);
        // Batches can nest (a folder dropped while an error box of the batch is open): the
        // handler is installed by the first one and taken away by the last one.
        if (s_batches++ == 0)
            s_passOn = qInstallMessageHandler(keepOrPassOn);
    }
    ~WorkerMessages()
    {
        const std::lock_guard<std::mutex> lock(s_mutex);
        if (--s_batches == 0)
            qInstallMessageHandler(s_passOn);
    }
    WorkerMessages(const WorkerMessages &) = delete;
    WorkerMessages &operator=(const WorkerMessages &) = delete;

    // Writes the kept messages of an app as if its work wrote them now, on this thread.
    static void replay(const QVector<KeptMessage> &messages)
    {
        for (const KeptMessage &message : messages) {
            const QMessageLogContext context(
                message.file.isNull() ? nullptr : message.file.constData(), message.line,
                message.function.isNull() ? nullptr : message.function.constData(),
                message.category.isNull() ? nullptr : message.category.constData());
            passOn(message.type, context, message.text);
        }
    }

private:
    static void keepOrPassOn(QtMsgType type, const QMessageLogContext &context,
                             const QString &text)
    {
        if (t_appMessages != nullptr) {
            t_appMessages->append({type, QByteArray(context.file), context.line,
                                   QByteArray(context.function), QByteArray(context.category),
                                   text});
            return;
        }
        passOn(type, context, text);
    }

    static void passOn(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        const QtMessageHandler handler = s_passOn;
        if (handler != nullptr) {
            handler(type, context, text);
        } else {
            const QByteArray line = qFormatLogMessage(type, context, text).toLocal8Bit();
            std::fprintf(stderr, "%s\n", line.constData());
        }
    }

    static std::mutex s_mutex;
    static int s_batches;
    static std::atomic<QtMessageHandler> s_passOn;
};

std::mutex WorkerMessages::s_mutex;
int WorkerMessages::s_batches = 0;
std::atomic<QtMessageHandler> WorkerMessages::s_passOn{nullptr};

// One entry of the batch's order: an app to package, or a failure of the search.
struct Job
{
    enum State {
        Waiting, // for a worker
        Running,
        Finished,
        Skipped, // never started: the run was interrupted first
    };

    QString appPath; // empty for a failure of the search
    State state = Waiting;
    // Set by the worker before it marks the job Finished; read by the calling thread after.
    QString failure;
    qint64 elapsedMs = 0;
    QVector<KeptMessage> messages;
    std::exception_ptr exception;
    // Whether "packaging ..." has been reported; the calling thread's alone.
    bool announced = false;
};

} // namespace

// What the calling thread and the workers share, under one mutex.
class BatchPackager::Work
{
public:
    explicit Work(int workers)
        : workers(workers)
    {
    }

    ~Work()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            closing = true;
            for (const std::shared_ptr<Job> &job : waiting)
                job->state = Job::Skipped;
            waiting.clear();
        }
        workAvailable.notify_all();
        for (const std::unique_ptr<QThread> &thread : threads)
            thread->wait();
    }

    // Each worker packages with an engine of its own: an engine keeps the state of its
    // last run (lastError and others).
    // Packages the waiting apps; a worker thread waits for more until the batch closes, the
    // calling thread (`untilEmpty`, when no worker could be started) returns once none wait.
    void work(bool untilEmpty)
    {
        Kestrix engine;
        for (;;) {
            std::shared_ptr<Job> job;
            bool start = false;
            {
                std::unique_lock<std::mutex> lock(mutex);
                workAvailable.wait(lock, [this, untilEmpty] {
                    return untilEmpty || closing || !waiting.empty();
                });
                if (waiting.empty())
                    return;
                job = waiting.front();
                waiting.pop_front();
                // After an interruption no further app is started.
                start = !Interruption::isRequested();
                job->state = start ? Job::Running : Job::Skipped;
                if (!start)
                    --busy;
            }
            progress.notify_all();
            if (!start)
                continue;

            t_appMessages = &job->messages;
            Progress::setItem(job->appPath);
            QElapsedTimer timer;
            timer.start();
            try {
                engine.package(QDir(job->appPath));
            } catch (const Kestrix::PackagingException &e) {
                job->failure = e.message();
            } catch (...) {
                // Anything else leaves the batch on the calling thread, in the app's turn.
                job->exception = std::current_exception();
            }
            job->elapsedMs = timer.elapsed();
            Progress::setItem(QString());
            t_appMessages = nullptr;

            {
                const std::lock_guard<std::mutex> lock(mutex);
                job->state = Job::Finished;
                --busy;
            }
            progress.notify_all();
        }
    }

    int workers; // fewer when the system will not start as many threads
    std::mutex mutex;
    // The workers wait on this for a job, the calling thread on the other for any change.
    std::condition_variable workAvailable;
    std::condition_variable progress;
    // Every job not yet reported, in the batch's order.
    std::deque<std::shared_ptr<Job>> order;
    // The apps that no worker has taken yet, in the same order.
    std::deque<std::shared_ptr<Job>> waiting;
    // Apps waiting or being packaged.
    int busy = 0;
    bool closing = false;
    // Started one by one as apps come, up to `workers`.
    std::vector<std::unique_ptr<QThread>> threads;
};

const char BatchPackager::JobsVariable[] = "KESTRIX_JOBS";

bool BatchPackager::workerCount(int *count, QString *error)
{
    std::optional<qint64> jobs;
    if (!EnvironmentNumber::read(JobsVariable, 1, std::numeric_limits<int>::max(), &jobs,
                                 error)) {
        return false;
    }
    *count = jobs ? int(*jobs) : qMax(1, QThread::idealThreadCount());
    return true;
}

bool BatchPackager::checkSettings(int *workers, QString *error)
{
    if (!workerCount(workers, error))
        return false;
    try {
        Kestrix::requireCipherSettings();
        Kestrix::requireSourceDateEpoch();
    } catch (const Kestrix::PackagingException &e) {
        *error = e.message();
        return false;
    }
    return true;
}

BatchPackager::BatchPackager(QObject *parent)
    : QObject(parent)
{
}

BatchPackager::~BatchPackager() = default;

void BatchPackager::run(const QDir &dir)
{
    // An interrupted run packages no further app.
    if (!dir.exists() || Interruption::isRequested())
        return;

    // Settings that would fail every app fail the batch once, before anything is written.
    int workers = 1;
    QString settingError;
    if (!checkSettings(&workers, &settingError)) {
        emit failed(settingError);
        return;
    }

    // Qt works out the program's own path on first use and keeps it: that happens here,
    // before the workers look for the archive tools beside the program all at once.
    QCoreApplication::applicationDirPath();

    QVector<Found> found;
    search(dir, found);
    QStringList apps;
    for (const Found &finding : qAsConst(found)) {
        if (!finding.path.isEmpty())
            apps.append(finding.path);
    }
    emit appsFound(apps);

    const WorkerMessages workerMessages;
    m_work.reset(new Work(workers));
    // The workers end before their messages stop being kept, on every way out.
    const auto stopWorkers = qScopeGuard([this] { m_work.reset(); });
    for (const Found &finding : qAsConst(found)) {
        // After an interruption no further app is started.
        if (Interruption::isRequested())
            break;
        if (finding.path.isEmpty())
            submitFailure(finding.failure);
        else
            submitApp(finding.path);
    }
    reportInOrder(true);
    // A folder with nothing to package is a mistake worth saying (a wrong path, or "-verify"
    // forgotten), not a run that did its work.
    if (apps.isEmpty() && !Interruption::isRequested())
        emit failed(QStringLiteral("No app found below %1").arg(dir.absolutePath()));
}

void BatchPackager::search(const QDir &dir, QVector<Found> &found, const QString &fileSuffix)
{
    if (!dir.exists() || Interruption::isRequested())
        return;

    const bool findingApps = fileSuffix.isEmpty();
    if (findingApps && App::isAppDirectory(dir)) {
        found.append({dir.absolutePath(), QString()});
        return;
    }

    // The system's own listing, in its order: a folder whose name is not valid text cannot be
    // entered through Qt, and would otherwise be passed over without a word.
    QVector<FileTree::Entry> entries;
    QString listingError;
    if (!FileTree::listEntries(dir.absolutePath(), &entries, &listingError)) {
        // A directory this user may not read holds nothing to package, as ever; one that
        // could not be read for want of descriptors or memory may hold apps.
        if (!FileTree::searchPassesOver(dir.absolutePath()))
            found.append({QString(), listingError});
        return;
    }
    const QByteArray suffix = fileSuffix.toUtf8().toLower();
    // What is below this folder: the folders to enter (or why not), and the files found.
    QVector<Found> folders;
    QVector<Found> files;
    for (const FileTree::Entry &entry : qAsConst(entries)) {
        if (FileTree::isHiddenName(entry.rawName))
            continue;
        const bool file = !findingApps && entry.type == FileTree::RegularFile
                          && entry.rawName.toLower().endsWith(suffix);
        // Real directories only (no links), none whose name begins with "_".
        if (!file && (entry.type != FileTree::Directory || entry.rawName.startsWith('_')))
            continue;
        QVector<Found> &list = file ? files : folders;
        if (!entry.validName) {
            list.append({QString(), FileTree::invalidNameMessage(dir.absolutePath(),
                                                                 entry.rawName)});
        } else {
            list.append({dir.absoluteFilePath(entry.name), QString()});
        }
    }
    // Files are searched for folder by folder: those of a folder by name, before what lies
    // below it.
    if (!findingApps) {
        const auto byName = [](const Found &a, const Found &b) { return a.path < b.path; };
        std::sort(files.begin(), files.end(), byName);
        std::sort(folders.begin(), folders.end(), byName);
        found += files;
    }
    for (const Found &folder : qAsConst(folders)) {
        if (folder.path.isEmpty())
            found.append(folder);
        else
            search(QDir(folder.path), found, fileSuffix);
    }
}

void BatchPackager::submitApp(const QString &appPath)
{
    Work &work = *m_work;
    auto job = std::make_shared<Job>();
    job->appPath = appPath;
    bool runHere = false;
    {
        const std::lock_guard<std::mutex> lock(work.mutex);
        work.order.push_back(job);
        work.waiting.push_back(job);
        ++work.busy;
        if (int(work.threads.size()) < work.workers) {
            work.threads.emplace_back(QThread::create([&work] { work.work(false); }));
            QThread *thread = work.threads.back().get();
            thread->start();
            if (!thread->isRunning() && !thread->isFinished()) {
                // The system would not start another thread (a process or memory limit):
                // the workers there are do the rest, or this thread when there are none.
                work.threads.pop_back();
                work.workers = std::max(int(work.threads.size()), 1);
            }
        }
        runHere = work.threads.empty();
    }
    work.workAvailable.notify_one();
    if (runHere)
        work.work(true);
    reportInOrder(false);
}

void BatchPackager::submitFailure(const QString &message)
{
    auto job = std::make_shared<Job>();
    job->state = Job::Finished;
    job->failure = message;
    {
        const std::lock_guard<std::mutex> lock(m_work->mutex);
        m_work->order.push_back(job);
    }
    reportInOrder(false);
}

void BatchPackager::reportInOrder(bool all)
{
    Work &work = *m_work;
    std::unique_lock<std::mutex> lock(work.mutex);
    for (;;) {
        if (!work.order.empty()) {
            const std::shared_ptr<Job> head = work.order.front();
            if (head->state == Job::Skipped) {
                work.order.pop_front();
                continue;
            }
            // The reports go out without the lock: a slot may take its time (an error box)
            // while the workers go on.
            if (head->state != Job::Waiting && !head->announced) {
                head->announced = true;
                if (!head->appPath.isEmpty()) {
                    lock.unlock();
                    emit statusChanged(QStringLiteral("packaging %1").arg(head->appPath));
                    lock.lock();
                }
                continue;
            }
            if (head->state == Job::Finished) {
                work.order.pop_front();
                lock.unlock();
                WorkerMessages::replay(head->messages);
                if (head->exception)
                    std::rethrow_exception(head->exception);
                if (!head->failure.isEmpty())
                    emit failed(head->failure);
                if (!head->appPath.isEmpty())
                    emit appReported(head->appPath, head->failure, head->elapsedMs);
                lock.lock();
                continue;
            }
        }
        if (all ? work.order.empty() : work.busy < work.workers)
            return;
        work.progress.wait(lock);
    }
}
