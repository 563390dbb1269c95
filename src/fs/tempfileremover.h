#pragma once

#include <QFile>

// Deletes a temporary file when the scope it guards is left, on every way out.
class TempFileRemover
{
public:
    explicit TempFileRemover(QFile &file);
    ~TempFileRemover();

    TempFileRemover(const TempFileRemover &) = delete;
    TempFileRemover &operator=(const TempFileRemover &) = delete;

private:
    QFile m_file;
};
