#pragma once

#include "packagingtask.h"

class Kestrix;

// Encrypts the Python sources of the input directory in place and reports the same path.
class PythonQtPackagingTask : public PackagingTask
{
    Q_OBJECT

public:
    // Creates the task's own engine object.
    PythonQtPackagingTask();
    ~PythonQtPackagingTask() override;

    void run() override;

private:
    Kestrix *packager;
};
