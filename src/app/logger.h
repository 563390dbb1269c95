#pragma once

#include <QObject>
#include <QString>

// Echoes the application object's status and error texts to standard output, one line per
// text, for "-verbose". Owned by the application instance.
class Logger : public QObject
{
    Q_OBJECT

public:
    // The current application instance becomes the logger's parent.
    Logger();

public slots:
    // Writes the text as one line in the local 8-bit encoding (characters it cannot
    // represent become "?"); an embedded zero character ends the line early.
    void log(QString str);
};
