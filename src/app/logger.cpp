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
    // The program's 8-bit encoding, UTF-8 whatever the locale (main sets it), so that names
    // reach the console byte for byte.
    const QByteArray bytes = str.toLocal8Bit();
    // Written as a C string on purpose: a zero character in the text ends the line there.
    const TerminalProgress::Writing writing;
    std::cout << bytes.constData() << std::endl;
}
