// kestrix-manpage TEMPLATE OUTPUT VERSION: writes the manual page from its template and the
// program's table of options, so that the page says what --help says, line for line.
//
// In the template, a line "@SYNOPSIS@" becomes the synopsis of --help, "@USAGE@" the usage
// text that the program prints without arguments, and "@SECTION:<heading>@" the part of
// --help with that manual-page heading ("OPTIONS", "EXIT STATUS", ...): the heading, one
// entry per row and the notes. "@VERSION@" anywhere becomes the version.

#include "commandline.h"

#include <QFile>
#include <QString>
#include <QTextStream>

#include <cstdio>

namespace {

// A text as roff shows it literally: backslashes and dashes escaped, and no control
// character at the start of a line.
QString roff(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\e"));
    escaped.replace(QLatin1Char('-'), QLatin1String("\\-"));
    if (escaped.startsWith(QLatin1Char('.')) || escaped.startsWith(QLatin1Char('\'')))
        escaped.prepend(QLatin1String("\\&"));
    return escaped;
}

void writeSection(QTextStream &out, const CommandLine::Section &section)
{
    out << ".SH " << section.manHeading << '\n';
    bool first = true;
    for (const CommandLine::Row &row : section.rows) {
        out << (first ? ".TP 24\n" : ".TP\n");
        first = false;
        out << roff(row.term) << '\n' << roff(row.text) << '\n';
    }
    for (const QString &note : section.notes)
        out << ".PP\n" << roff(note) << '\n';
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: kestrix-manpage TEMPLATE OUTPUT VERSION\n");
        return 2;
    }
    QFile input(QString::fromLocal8Bit(argv[1]));
    if (!input.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "Could not read %s\n", argv[1]);
        return 1;
    }
    const QString version = QString::fromLocal8Bit(argv[3]);
    const QStringList lines = QString::fromUtf8(input.readAll()).split(QLatin1Char('\n'));

    QString page;
    QTextStream out(&page);
    QStringList used;
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (i == lines.size() - 1 && line.isEmpty())
            break;
        if (line == QLatin1String("@SYNOPSIS@")) {
            out << ".nf\n";
            for (const QString &synopsis : CommandLine::synopsis())
                out << roff(synopsis) << '\n';
            out << ".fi\n";
        } else if (line == QLatin1String("@USAGE@")) {
            QStringList usage = CommandLine::usageText().split(QLatin1Char('\n'));
            // The usage text begins with an empty line and ends with a line break.
            usage.removeFirst();
            usage.removeLast();
            for (const QString &usageLine : usage)
                out << roff(usageLine) << '\n';
        } else if (line.startsWith(QLatin1String("@SECTION:")) && line.endsWith('@')) {
            const QString heading = line.mid(9, line.size() - 10);
            bool found = false;
            for (const CommandLine::Section &section : CommandLine::sections()) {
                if (section.manHeading == heading) {
                    writeSection(out, section);
                    found = true;
                }
            }
            if (!found) {
                std::fprintf(stderr, "No part of --help is called %s\n", qPrintable(heading));
                return 1;
            }
            used << heading;
        } else {
            out << QString(line).replace(QLatin1String("@VERSION@"), version) << '\n';
        }
    }
    // Every part of --help is on the page.
    for (const CommandLine::Section &section : CommandLine::sections()) {
        if (!used.contains(section.manHeading)) {
            std::fprintf(stderr, "The template has no place for %s\n",
                         qPrintable(section.manHeading));
            return 1;
        }
    }
    out.flush();

    QFile output(QString::fromLocal8Bit(argv[2]));
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || output.write(page.toUtf8()) != page.toUtf8().size() || !output.flush()) {
        std::fprintf(stderr, "Could not write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
