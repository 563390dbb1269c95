#pragma once

#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

// The batch: packages every app directory found below a directory, each with an engine of
// its own, on several workers at once. The search comes first, so that the batch knows how
// many apps it has and which (the window's progress counts them). The search and every report stay on
// the calling thread and in the search's order: an app's status text, the messages its work
// wrote (the warning channel, kept back until the app's turn) and its failure come out whole,
// one app after another, as if the apps had been packaged one by one. With one worker the
// work is done in exactly that order too: each app is finished before the next is begun.
// Each worker names the app it packages in its account of the progress (Progress::setItem).
class BatchPackager : public QObject
{
    Q_OBJECT

public:
    // The environment variable that sets the number of workers.
    static const char JobsVariable[];

    // The number of workers: KESTRIX_JOBS when it is set, otherwise the number of cores.
    // False, with a message naming the variable in *error, when KESTRIX_JOBS is set to
    // anything but a whole number from 1 up.
    static bool workerCount(int *count, QString *error);

    // One finding of a search below a folder: an app folder (or, searching for files, a
    // file), or a failure of the search (path empty).
    struct Found
    {
        QString path;
        QString failure;
    };

    // The search below a folder that the batch makes, and "-check", "-verify" and "-list" with
    // it: the folders it enters are real ones (no links), none hidden, none whose name begins
    // with "_", in the system's order; a folder whose name is not valid text is a failure in
    // its place, never passed over. Without `fileSuffix`, it finds app folders (dir itself
    // when it is one) and does not look inside them; with one, it finds the plain files whose
    // name ends in it (letter case ignored), a name that is not valid text again a failure,
    // in every folder it enters, in name order there. A folder that cannot be read holds
    // nothing.
    static void search(const QDir &dir, QVector<Found> &found,
                       const QString &fileSuffix = QString());

    // The settings that every app of a batch needs: the number of workers (workerCount), the
    // cipher key and IV, and SOURCE_DATE_EPOCH. False, with the message of the first that is
    // wrong in *error, when one of them would fail every app: the batch, and the check of a
    // folder of apps, then fail once instead of once per app.
    static bool checkSettings(int *workers, QString *error);

    explicit BatchPackager(QObject *parent = nullptr);
    // Waits for the workers; an app that is being packaged is finished first.
    ~BatchPackager() override;

    // Packages every app found below dir, or dir itself when it is an app, to name.vellapp
    // beside the app. The search skips hidden folders, links and folders whose name begins
    // with "_", and does not look inside an app. A failing app is reported through failed()
    // and the batch goes on; a bad setting (checkSettings) fails the whole batch once,
    // before anything is written, and after an interruption no further app is started.
    // Returns once every app that was started has been reported.
    void run(const QDir &dir);

signals:
    // The search has found these apps, in the batch's order; they are packaged now.
    void appsFound(const QStringList &apps);
    // "packaging <app directory>", when the app's turn has come and its work has begun.
    void statusChanged(const QString &status);
    // A failure of an app, of the search or of the batch's settings, as its text.
    void failed(const QString &message);
    // Everything of an app has been reported (its failure, if any, just before): the text of
    // its failure, empty when it was packaged, and how long its packaging took.
    void appReported(const QString &appPath, const QString &failure, qint64 elapsedMs);

private:
    class Work;

    // Hands an app to the workers; returns once fewer apps than workers are waiting or
    // being packaged.
    void submitApp(const QString &appPath);
    // Reports a failure of the search in its place in the order.
    void submitFailure(const QString &message);
    // Reports what is ready, in order; waits until everything has been reported (`all`) or
    // until a worker is free.
    void reportInOrder(bool all);

    std::unique_ptr<Work> m_work;
};
