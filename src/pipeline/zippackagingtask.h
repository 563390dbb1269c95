#pragma once

#include "packagingtask.h"

#include <QString>

#include <functional>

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

    // Where the zip program's progress goes while run() zips: the bytes read so far and in
    // total (Kestrix::setProgressCallback).
    void setProgressCallback(std::function<void(qint64 done, qint64 total)> callback);

    // In the input's parent directory: the input directory's name, ".", the extension.
    QString outputPath() const;

private:
    QString extension;
    Kestrix *packager;
};
