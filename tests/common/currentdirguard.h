#pragma once

#include <QDir>
#include <QString>

// Puts the working directory back, when the scope is left, to what it was when the guard was
// made; on a failed check too.
class CurrentDirGuard
{
public:
    CurrentDirGuard() : m_saved(QDir::currentPath()) {}
    ~CurrentDirGuard() { QDir::setCurrent(m_saved); }

    CurrentDirGuard(const CurrentDirGuard &) = delete;
    CurrentDirGuard &operator=(const CurrentDirGuard &) = delete;

    // The working directory the guard puts back.
    QString saved() const { return m_saved; }

private:
    QString m_saved;
};
