#include "logger.h"

#include "terminalprogress.h"

#include <QCoreApplication>

#include <iostream>

Logger::Logger()
    : QObject(QCoreApplication::instance())
{
}

void Logger::log(QString str)
{
    // The console's own 8-bit encoding; on Windows consoles that is Latin-1. Characters the
    // encoding cannot represent become "?".
#ifdef Q_OS_WIN
    const QByteArray bytes = str.toLatin1();
#else
    const QByteArray bytes = str.toLocal8Bit();
#endif
    // Written as a C string on purpose: a zero character in the text ends the line there.
    const TerminalProgress::Writing writing;
    std::cout << bytes.constData() << std::endl;
}
