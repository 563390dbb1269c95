#pragma once

#include "packagingtask.h"

#include <QDir>
#include <QString>

// Copies the input file into the destination directory; an existing file there is never
// overwritten.
class CopyFilePackagingTask : public PackagingTask
{
    Q_OBJECT

public:
    // The destination directory starts as a directory made from an empty path.
    CopyFilePackagingTask();

    void setDestinationDir(const QDir &destinationDir);

    void run() override;

    // The destination directory's absolute path, the native separator, the input's file name.
    QString outputPath() const;

private:
    QDir destinationDir;
};
