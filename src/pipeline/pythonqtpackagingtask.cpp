#include "pythonqtpackagingtask.h"

#include "kestrix.h"

PythonQtPackagingTask::PythonQtPackagingTask()
    : PackagingTask()
    , packager(new Kestrix(nullptr))
{
}

PythonQtPackagingTask::~PythonQtPackagingTask()
{
    delete packager;
}

void PythonQtPackagingTask::run()
{
    try {
        // The working copy in the run's scratch directory.
        packager->setConvertingInScratch(true);
        packager->encryptPyFiles(inputPath());
    } catch (const VellException &exception) {
        fail(EncryptPyFilesFailed, QStringLiteral("Error: %1").arg(exception.message()));
        return;
    }
    emit done(inputPath());
}
