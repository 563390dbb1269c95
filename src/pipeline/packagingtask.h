#pragma once

#include <QDir>
#include <QObject>
#include <QRunnable>
#include <QString>

// One step of packaging: works on one input path and ends its run() with exactly one report,
// either done() with its output path or, after storing an error code and text, error().
// Tasks are runnables in form only: run() is always called directly on the calling thread.
class PackagingTask : public QObject, public QRunnable
{
    Q_OBJECT

public:
    // The codes carried by error(); 0 means no failure.
    enum ErrorCode : quint32 {
        EncryptPyFilesFailed = 1,
        CopyFailed = 2,
        ZipFailed = 3,
        EncryptFailed = 4,
        NoTasks = 5,
        VerificationFailed = 6
    };
    Q_ENUM(ErrorCode)

    // Empty input path, output directory made from an empty path, no error.
    PackagingTask();
    PackagingTask(const QString &inputPath, const QDir &outputDir);
    ~PackagingTask() override;

    QString inputPath() const;
    void setInputPath(const QString &inputPath);
    QDir outputDir() const;
    void setOutputDir(const QDir &outputDir);

    // 0 until the task fails, then one of ErrorCode.
    quint32 errorCode() const;
    // Empty until the task fails, then the failure's text.
    QString errorString() const;

    // Does the task's work and reports through done() or error() before returning.
    void run() override = 0;

signals:
    void done(const QString &path);
    void error(quint32 code);

protected:
    // Stores the failure that the following error() reports.
    void setError(quint32 code, const QString &text);
    // Ends a failed run(): stores the code and text, then emits error(code). The caller
    // returns right after it.
    void fail(ErrorCode code, const QString &text);

private:
    QString m_inputPath;
    QDir m_outputDir;
    quint32 m_errorCode;
    QString m_errorString;
};
