#include "logger.h"

#include <QCoreApplication>

#include <iostream>

Logger::Logger()
    : QObject(QCoreApplication::instance())
{
}

void Logger::log(QString str)
{
    const QByteArray bytes = str.toLocal8Bit();
    // Written as a C string on purpose: a zero character in the text ends the line there.
    std::cout << bytes.constData() << std::endl;
}
