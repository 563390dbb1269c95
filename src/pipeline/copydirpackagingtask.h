#pragma once

#include "packagingtask.h"

#include <QString>

// Copies the input directory into the output directory, under its own name.
class CopyDirPackagingTask : public PackagingTask
{
    Q_OBJECT

public:
    CopyDirPackagingTask();

    void run() override;

    // The output directory's absolute path, the native separator, the input directory's name.
    QString outputPath() const;
};
