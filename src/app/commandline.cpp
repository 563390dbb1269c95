#include "commandline.h"

#include <cstring>

namespace CommandLine {

namespace {

// Where --help's terms end and their texts begin; no line is longer than this.
constexpr int TermWidth = 26;
constexpr int LineWidth = 79;

// Qt's own options that QApplication takes away from the arguments wherever they stand,
// with the value each takes, and that the program therefore never sees. Only -platform is
// documented (the way to run without a window on a desktop); the others are accepted so that
// they are not refused before Qt could take them.
struct QtOption
{
    const char *name;
    bool takesValue;
};
const QtOption qtOptions[] = {
    {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true},    {"qwindowtitle", true},  {"qwindowicon", true},
    {"style", true},              {"stylesheet", true},    {"session", true},
    {"display", true},            {"geometry", true},      {"title", true},
    {"icon", true},               {"reverse", false},      {"widgetcount", false},
};

// The argument without one leading "-" of two ("--platform" is Qt's "-platform").
QString singleDash(const QString &argument)
{
    return argument.startsWith(QLatin1String("--")) ? argument.mid(1) : argument;
}

// 0 when the argument is no option of Qt's, else how many arguments it takes up.
int qtOptionLength(const QString &argument)
{
    const QString name = singleDash(argument);
    if (!name.startsWith(QLatin1Char('-')))
        return 0;
    if (name == QLatin1String("-platform"))
        return 2;
    for (const QtOption &option : qtOptions) {
        if (name.mid(1) == QLatin1String(option.name))
            return option.takesValue ? 2 : 1;
    }
    return 0;
}

// The name without its dashes, in small letters: what a mistyped option has in common with
// the option meant.
QString looseName(const QString &name)
{
    int dashes = 0;
    while (dashes < name.size() && name.at(dashes) == QLatin1Char('-'))
        ++dashes;
    return name.mid(dashes).toLower();
}

// The number of single-letter edits (a letter left out, added, changed, or two neighbours
// swapped) that turn one name into the other.
int editDistance(const QString &a, const QString &b)
{
    QVector<QVector<int>> d(a.size() + 1, QVector<int>(b.size() + 1, 0));
    for (int i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (int j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        for (int j = 1; j <= b.size(); ++j) {
            const int change = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
            d[i][j] = qMin(qMin(d[i - 1][j] + 1, d[i][j - 1] + 1), d[i - 1][j - 1] + change);
            if (i > 1 && j > 1 && a.at(i - 1) == b.at(j - 2) && a.at(i - 2) == b.at(j - 1))
                d[i][j] = qMin(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The documented option that the argument was most likely meant to be: one that differs
// only by its dashes or its letter case, else the one nearest by a slip of the keyboard (one
// edit for short names, two for long ones), when no other is as near.
const Option *meantOption(const QString &argument)
{
    const QString loose = looseName(argument);
    const Option *nearest = nullptr;
    int nearestDistance = 0;
    bool tie = false;
    for (const Option &option : options()) {
        if (!option.documented)
            continue;
        const QString name = looseName(QLatin1String(option.name));
        const int distance = editDistance(loose, name);
        if (distance == 0)
            return &option;
        if (distance > (name.size() < 6 ? 1 : 2))
            continue;
        if (!nearest || distance < nearestDistance) {
            nearest = &option;
            nearestDistance = distance;
            tie = false;
        } else if (distance == nearestDistance) {
            tie = true;
        }
    }
    return tie ? nullptr : nearest;
}

const Option *findOption(const QString &name)
{
    for (const Option &option : options()) {
        if (name == QLatin1String(option.name))
            return &option;
    }
    return nullptr;
}

QString refusal(const QString &argument)
{
    const QString text = QStringLiteral("Unknown option %1").arg(argument);
    if (const Option *option = findOption(argument)) {
        // A known option in a place where it does not count.
        switch (option->place) {
        case Place::First:
            return text + QStringLiteral(" (it counts only as the first argument)");
        case Place::Mode:
            return text + QStringLiteral(" (one mode option counts, right after -verbose)");
        case Place::Leading:
            return text + QStringLiteral(" (it counts only right after -verbose)");
        case Place::Sole:
            return text + QStringLiteral(" (it counts only as the sole argument)");
        case Place::Qt:
            break;
        }
        return text;
    }
    if (const Option *option = meantOption(argument))
        return text + QStringLiteral(" (did you mean %1?)").arg(QLatin1String(option->name));
    return text;
}

// The text broken into lines of at most `width` characters at its blanks.
QStringList wrapped(const QString &text, int width)
{
    QStringList lines;
    QString line;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
            lines << line;
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    if (!line.isEmpty())
        lines << line;
    return lines;
}

} // namespace

const QVector<Option> &options()
{
    static const QVector<Option> table{
        {"-verbose", Place::First, 0, nullptr,
         "echo every status and error text on standard output, one line each, and show the "
         "debug diagnostics on standard error",
         true},
        {"-stay-open", Place::Leading, 0, nullptr,
         "keep the window open with its results after the paths given are handled (the "
         "desktop entry uses it)",
         true},
        {"-verify", Place::Mode, VerifyModeValue, nullptr,
         "verify .vellapp files, and the packages below folders, by reading each in memory "
         "as unpackaging would read it; nothing is written",
         true},
        {"-py-files-only", Place::Mode, PyFilesOnlyModeValue, nullptr,
         "encrypt .py files, and those below folders, in place (main.py becomes main.epy); "
         "nothing is packaged",
         true},
        {"-unpackage-for-runtime", Place::Mode, UnpackageForRuntimeModeValue, nullptr,
         "unpackage .vellapp files, leaving the Python sources encrypted (.epy)", true},
        {"-list", Place::Mode, ListModeValue, nullptr,
         "print the entries of .vellapp files, and of the packages below folders, and a "
         "closing count; nothing is written (kestrix -list ~/apps/pong.vellapp)",
         true},
        {"-check", Place::Mode, CheckModeValue, nullptr,
         "judge app folders, and the apps below folders, as packaging would and print what "
         "their packages would hold; nothing is written (kestrix -check ~/apps/pong)",
         true},
        {"-platform", Place::Qt, 0, "offscreen",
         "Qt's own option, anywhere: no window opens, even on a desktop; errors go to "
         "standard error",
         true},
        {"-h", Place::Sole, 0, nullptr, nullptr, false},
        {"--help", Place::Sole, 0, nullptr, "print this help and exit", true},
        {"--version", Place::Sole, 0, nullptr, "print the version and exit", true},
    };
    return table;
}

Request parse(const QStringList &arguments, bool skipQtOptions,
              bool (*exists)(const QString &path))
{
    QStringList rest;
    for (int i = 0; i < arguments.size();) {
        const int length = skipQtOptions ? qtOptionLength(arguments.at(i)) : 0;
        if (length == 0)
            rest << arguments.at(i);
        i += qMax(1, length);
    }

    Request request;
    if (rest.size() == 1) {
        if (rest.first() == QLatin1String("--help") || rest.first() == QLatin1String("-h")) {
            request.kind = Request::Help;
            return request;
        }
        if (rest.first() == QLatin1String("--version")) {
            request.kind = Request::Version;
            return request;
        }
    }

    int next = 0;
    // "-stay-open" (the desktop entry's) may stand before "-verbose" too.
    if (!rest.isEmpty() && rest.first() == QLatin1String("-stay-open")) {
        request.stayOpen = true;
        ++next;
    }
    if (next < rest.size() && rest.at(next) == QLatin1String("-verbose")) {
        request.verbose = true;
        ++next;
    }
    bool modeTaken = false;
    for (; next < rest.size(); ++next) {
        const Option *option = findOption(rest.at(next));
        if (!option)
            break;
        if (option->place == Place::Mode && !modeTaken) {
            request.mode = option->mode;
            modeTaken = true;
        } else if (option->place == Place::Leading && !request.stayOpen
                   && std::strcmp(option->name, "-stay-open") == 0) {
            request.stayOpen = true;
        } else {
            break;
        }
    }

    request.paths = rest.mid(next);
    for (const QString &path : qAsConst(request.paths)) {
        if (path.startsWith(QLatin1Char('-')) && !exists(path)) {
            request.kind = Request::Refused;
            request.refusal = refusal(path);
            return request;
        }
    }
    return request;
}

QString summary(const QString &version)
{
    return QStringLiteral("kestrix %1: package and unpackage apps for the Mirvex cube platform")
        .arg(version);
}

QStringList synopsis()
{
    return {
        QStringLiteral("kestrix [-verbose] [-stay-open] [mode option] path [path ...]"),
        QStringLiteral("kestrix -h | --help | --version"),
    };
}

QVector<Section> sections()
{
    QVector<Section> result;

    Section paths{QStringLiteral("Paths, without a mode option"), QStringLiteral("PATHS"), {},
                  {}};
    paths.rows = {
        {QStringLiteral("app directory"),
         QStringLiteral("(it holds manifest.json) packaged into a .vellapp file beside it, "
                        "named after the whole folder name")},
        {QStringLiteral("other directory"),
         QStringLiteral("every app below it packaged, each package verified")},
        {QStringLiteral("name.vellapp"),
         QStringLiteral("unpackaged into the folder that holds it, with its Python sources "
                        "decrypted")},
    };
    paths.notes = QStringList{
        QStringLiteral("A relative path is read against the working directory; a path that "
                       "does not exist is an error (\"No such file or directory: \" and the "
                       "path). Without any argument the program prints its usage text."),
        QStringLiteral("An app is packaged, alone or below a folder, when its manifest parses "
                       "and its \"app\" object holds a \"title\" and the keys of a kind of "
                       "app (creationType, server, appModule with appClass, assembly, runtime "
                       "or executable); any other is refused before anything is copied, and a "
                       "folder below which no app is found is an error. Its .py files are "
                       "stored encrypted as .epy, unless it is an executable app (runtime "
                       "\"executable\", or an executable and no runtime) or its \"language\" "
                       "is not \"python\" in any letter case; unpackaging and -verify decrypt "
                       "by the same rule (and by that of release 0.2.0 for its packages).")};
    result << paths;

    Section optionSection{QStringLiteral("Options"), QStringLiteral("OPTIONS"), {}, {}};
    for (const Option &option : options()) {
        if (!option.documented)
            continue;
        QString term = QLatin1String(option.name);
        if (term == QLatin1String("--help"))
            term = QStringLiteral("-h, --help");
        if (option.value)
            term += QLatin1Char(' ') + QLatin1String(option.value);
        optionSection.rows << Row{term, QLatin1String(option.help)};
    }
    optionSection.notes = QStringList{QStringLiteral(
        "-verbose counts only as the first argument (or right after -stay-open); -stay-open "
        "and one mode option (-verify, "
        "-py-files-only, -unpackage-for-runtime, -list, -check) only right after it, in any "
        "order; -h, "
        "--help and --version only as the sole argument. Letter case counts. Any other "
        "argument that begins with \"-\" and names nothing that exists is refused before "
        "anything is done (\"Unknown option\", exit code 2).")};
    result << optionSection;

    Section exitCodes{QStringLiteral("Exit codes"), QStringLiteral("EXIT STATUS"), {}, {}};
    exitCodes.rows = {
        {QStringLiteral("0"), QStringLiteral("no error was reported; without a display, at "
                                             "least one path was handled too")},
        {QStringLiteral("1"), QStringLiteral("an error was reported, or a text could not be "
                                             "written; without a display also: paths were "
                                             "given, but none could be handled")},
        {QStringLiteral("2"), QStringLiteral("an unknown option; without a display also: no "
                                             "path was given")},
        {QStringLiteral("128+n"),
         QStringLiteral("stopped by signal n (130 SIGINT, 143 SIGTERM, 129 SIGHUP, 131 "
                        "SIGQUIT)")},
    };
    exitCodes.notes = QStringList{QStringLiteral(
        "With a display the program ends after its paths when one of them was handled, unless "
        "-stay-open is given; otherwise the code comes when the window is closed, and counts "
        "the errors of dropped paths too. A cancelled item is no error, and closing the window "
        "while work runs exits 0.")};
    result << exitCodes;

    Section environment{QStringLiteral("Environment"), QStringLiteral("ENVIRONMENT"), {}, {}};
    environment.rows = {
        {QStringLiteral("KESTRIX_CIPHER_KEY"),
         QStringLiteral("cipher key, 32 hexadecimal digits (else from kestrix.ini)")},
        {QStringLiteral("KESTRIX_CIPHER_IV"),
         QStringLiteral("cipher IV, 32 hexadecimal digits (else from kestrix.ini)")},
        {QStringLiteral("KESTRIX_JOBS"),
         QStringLiteral("parallel batch workers, an integer > 0 (default: cores)")},
        {QStringLiteral("SOURCE_DATE_EPOCH"),
         QStringLiteral("reproducible timestamps: seconds since 1970, integer >= 0")},
        {QStringLiteral("DISPLAY"),
         QStringLiteral("X display; without it and WAYLAND_DISPLAY no window opens")},
        {QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("Wayland display")},
        {QStringLiteral("QT_QPA_PLATFORM"),
         QStringLiteral("Qt's platform; offscreen or minimal: no window opens")},
        {QStringLiteral("TMPDIR"),
         QStringLiteral("where a single app directory is packaged")},
    };
    environment.notes = QStringList{QStringLiteral(
        "kestrix.ini lies in the program's own directory, beside zip and unzip. The key "
        "shipped there is public: it hides Python sources from casual reading only. A key of "
        "your own, set through the environment, keeps them from others.")};
    result << environment;
    return result;
}

QString helpText(const QString &version)
{
    QStringList lines;
    lines << summary(version) << QString() << QStringLiteral("Usage:");
    for (const QString &line : synopsis())
        lines << QStringLiteral("  ") + line;
    for (const Section &section : sections()) {
        lines << QString() << section.heading + QLatin1Char(':');
        for (const Row &row : section.rows) {
            const QStringList text = wrapped(row.text, LineWidth - TermWidth);
            QString first = QStringLiteral("  ") + row.term;
            if (first.size() + 2 > TermWidth) {
                lines << first;
                first.clear();
            }
            for (int i = 0; i < text.size(); ++i) {
                const QString start = i == 0 ? first : QString();
                lines << start.leftJustified(TermWidth) + text.at(i);
            }
        }
        for (const QString &note : section.notes)
            lines << wrapped(note, LineWidth);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString usageText()
{
    // Published as it stands and matched exactly, its uneven spacing ("app-file... ]" beside
    // "app-directory ... ]") and the missing full stop of the last line included.
    return QStringLiteral(
        "\n"
        "Package or unpackage vellable apps. Output currently becomes a file system sibling"
        " of input.\n"
        "\n"
        "Usage:\n"
        "    Kestrix directory-containing-app-directories\n"
        "    Kestrix app-directory [app-directory app-directory ... ]\n"
        "    Kestrix -unpackage-for-runtime app-file [app-file app-file... ]\n"
        "    Kestrix -verify app-file [app-file app-file... ]\n"
        "    Kestrix -py-files-only directory [directory directory... ]\n"
        "\n"
        "-unpackage-for-runtime will not decrypt python files in unpackaged vellapps.\n"
        "-py-files-only will only encrypt py files in the passed directories\n");
}

} // namespace CommandLine
