/*
 * Holds the state shared by the packaging steps: the input path, the output directory and the last
 * failure. The paths can be set after construction, since a pipeline learns a step's input only
 * when the step before it has finished.
 */
#include "packagingtask.h"

PackagingTask::PackagingTask()
    : PackagingTask(QString(), QDir(QString()))
{
}

PackagingTask::PackagingTask(const QString &inputPath, const QDir &outputDir)
    : QObject(nullptr)
    , QRunnable()
    , m_inputPath(inputPath)
    , m_outputDir(outputDir)
    , m_errorCode(0)
{
}

PackagingTask::~PackagingTask() = default;

QString PackagingTask::inputPath() const
{
    return m_inputPath;
}

void PackagingTask::setInputPath(const QString &inputPath)
{
    m_inputPath = inputPath;
}

QDir PackagingTask::outputDir() const
{
    return m_outputDir;
}

void PackagingTask::setOutputDir(const QDir &outputDir)
{
    m_outputDir = outputDir;
}

quint32 PackagingTask::errorCode() const
{
    return m_errorCode;
}

QString PackagingTask::errorString() const
{
    return m_errorString;
}

void PackagingTask::setError(quint32 code, const QString &text)
{
    m_errorCode = code;
    m_errorString = text;
}

void PackagingTask::fail(ErrorCode code, const QString &text)
{
    // Stored before the signal, because a directly connected slot reads errorString() while
    // error() is being emitted.
    setError(code, text);
    emit error(code);
}
