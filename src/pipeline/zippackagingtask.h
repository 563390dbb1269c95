#pragma once

#include "packagingtask.h"

#include <QString>

class Kestrix;

// Archives the input directory with the external zip program into a file beside it.
class ZipPackagingTask : public PackagingTask
{
    Q_OBJECT

public:
    // The extension is "zip"; creates the task's own engine object.
    ZipPackagingTask();
    ~ZipPackagingTask() override;

    void run() override;

    // In the input's parent directory: the input directory's name, ".", the extension.
    QString outputPath() const;

private:
    QString extension;
    Kestrix *packager;
};
