#pragma once

#include "packagingtask.h"

#include <QString>

class CopyDirPackagingTask;
class Kestrix;

// Proves the package in the scratch directory before it is copied beside the app: it must
// unpack as unpackaging does (every Python source decrypted), its app folder must hold a
// usable manifest.json, and it must hold exactly the working copy that was zipped. Reports
// its input, the package, as its output.
class VerifyPackagingTask : public PackagingTask
{
    Q_OBJECT

public:
    // Creates the task's own engine object.
    VerifyPackagingTask();
    ~VerifyPackagingTask() override;

    // The step that made the working copy; the package is compared with what that step
    // reports as its output. Without one, only the unpacking and the manifest are checked.
    void setWorkingCopyTask(const CopyDirPackagingTask *task);

    void run() override;

private:
    Kestrix *packager;
    const CopyDirPackagingTask *workingCopyTask = nullptr;
};
