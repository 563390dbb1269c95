// Runs one tool as the program runs its archive tools, and prints how the run ended:
//   kestrix_toolstarter PROGRAM ARGS...
// prints ToolRunner's text for the run (nothing after a good run) and exits with 0 after a
// good run, 1 otherwise.
#include "toolrunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    if (arguments.isEmpty())
        return 2;
    const QString program = arguments.takeFirst();
    const ToolRunner::Result result =
        ToolRunner::run(program, arguments, QDir::currentPath(), 30000);
    QTextStream(stdout) << ToolRunner::exitMessage(result) << '\n';
    return result.succeeded() ? 0 : 1;
}
