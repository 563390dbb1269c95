#pragma once

#include "packagingtask.h"

#include <QString>

class Kestrix;

// Encrypts the input file (the app's archive) into the package file beside it.
class DevoEncryptPackagingTask : public PackagingTask
{
    Q_OBJECT

public:
    // Creates the task's own engine object.
    DevoEncryptPackagingTask();
    ~DevoEncryptPackagingTask() override;

    void run() override;

    // The input's absolute directory, "/", its base name (up to the first "."), ".vellapp".
    QString outputPath() const;

private:
    Kestrix *packager;
};
