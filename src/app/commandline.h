#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The program's command line in one place: the table of its options, the reading of the
// arguments against it, and the texts that describe it (--help, and the manual page that the
// build generates from the same table with kestrix-manpage). A new option is one row of
// CommandLine::options(); its place, its help line and its manual-page entry follow from it.
namespace CommandLine {

// The modes that the mode options select: the values of App::Mode (app.h), which main.cpp
// checks against these. A new mode is a value here and in App::Mode, and a row of options().
enum ModeValue {
    NormalModeValue = 0,
    VerifyModeValue = 1,
    PyFilesOnlyModeValue = 2,
    UnpackageForRuntimeModeValue = 3,
    ListModeValue = 4,
    CheckModeValue = 5,
};

// Where an option counts.
enum class Place {
    First,      // only as the first argument (-verbose)
    Leading,    // right after -verbose, in any order with the other leading options
    Mode,       // a leading option that selects the mode; at most one
    Sole,       // only as the one and only argument (--help, --version)
    Qt,         // Qt's own, anywhere, followed by a value; QApplication takes it away
};

struct Option
{
    const char *name;
    Place place;
    // For Place::Mode: the App::Mode it selects.
    int mode;
    // For Place::Qt: the value it takes, as the help shows it.
    const char *value;
    // What it does, one sentence without a full stop.
    const char *help;
    // Shown in --help and the manual page.
    bool documented;
};

// Every option of the program, in the order --help lists them.
const QVector<Option> &options();

// What the arguments ask for.
struct Request
{
    enum Kind { Run, Help, Version, Refused };
    Kind kind = Run;
    bool verbose = false;
    bool stayOpen = false;
    int mode = 0;
    QStringList paths;
    // For Refused: the one line that says why ("Unknown option --verify (did you mean
    // -verify?)").
    QString refusal;
};

// Reads the arguments (without the program's own path). Qt's options and their values are
// skipped wherever they stand when skipQtOptions is set (the raw argv, before QApplication
// has taken them away). An argument that begins with "-", is not an option in its place and
// names nothing that exists (exists() answers, for the path as given) is refused.
Request parse(const QStringList &arguments, bool skipQtOptions,
              bool (*exists)(const QString &path));

// One row of a table of --help: a term and what it means.
struct Row
{
    QString term;
    QString text;
};

// A part of --help and of the manual page: a heading, its rows and the notes after them.
struct Section
{
    QString heading;    // as --help shows it ("Options")
    QString manHeading; // as the manual page shows it ("OPTIONS")
    QVector<Row> rows;
    QStringList notes;  // sentences, wrapped by whoever writes them
};

// The first line of --help.
QString summary(const QString &version);
// The synopsis lines of --help and the manual page.
QStringList synopsis();
// The parts of --help after the synopsis.
QVector<Section> sections();
// The whole of --help, every line ended by "\n", none longer than 79 characters.
QString helpText(const QString &version);

// The usage text printed without arguments, word for word as the program has always printed it.
QString usageText();

} // namespace CommandLine
