// The table of options and the reading of a command line against it, without running the
// program: places, refusals and their suggestions, Qt's options, and the help text's shape.

#include "commandline.h"

#include <QtTest>

namespace {

// Only these names exist, whatever the working directory holds.
bool existsInTest(const QString &path)
{
    // "-game" is here so that a row can show a name with a leading dash being taken as a path;
    // "-game2" is absent, so the same form is refused.
    return path == QLatin1String("-game") || path == QLatin1String("pong");
}

} // namespace

// The parse rows go through one checking method, which hands the parser its own existence check,
// so no row depends on the disk. The other two tests look only at the generated texts.
class TestOptionTable : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void helpLines();
    void everyOptionIsDocumentedOnce();
};

void TestOptionTable::parse_data()
{
    // A row must fill the columns in this order, and parse() fetches them by these same names and
    // types.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("skipQtOptions");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<bool>("stayOpen");
    // 0 when no mode option was read; the rows expect 1 for -verify, 2 for -py-files-only and 3
    // for -unpackage-for-runtime.
    QTest::addColumn<int>("mode");
    // For a refused line this holds the arguments left once the leading options were read, the
    // refused one included.
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("refusal");

    using R = CommandLine::Request;
    // An empty command line is a run without paths, not a refusal.
    QTest::newRow("nothing") << QStringList() << true << int(R::Run) << false << false << 0
                             << QStringList() << QString();
    QTest::newRow("--help") << QStringList{"--help"} << true << int(R::Help) << false << false
                            << 0 << QStringList() << QString();
    QTest::newRow("-h") << QStringList{"-h"} << true << int(R::Help) << false << false << 0
                        << QStringList() << QString();
    // --version counts only as the sole argument. Here it still does, because -platform and its
    // value are taken out first.
    QTest::newRow("--version with Qt's option") << QStringList{"-platform", "offscreen",
                                                               "--version"}
        << true << int(R::Version) << false << false << 0 << QStringList() << QString();
    QTest::newRow("all leading options") << QStringList{"-verbose", "-stay-open", "-verify",
                                                        "pong"}
        << true << int(R::Run) << true << true << 1 << QStringList{"pong"} << QString();
    QTest::newRow("mode before -stay-open") << QStringList{"-py-files-only", "-stay-open", "pong"}
        << true << int(R::Run) << false << true << 2 << QStringList{"pong"} << QString();
    // --platform takes the next argument with it and -reverse stands alone, so only "pong" is
    // left.
    QTest::newRow("Qt's options anywhere") << QStringList{"pong", "--platform", "offscreen",
                                                          "-reverse"}
        << true << int(R::Run) << false << false << 0 << QStringList{"pong"} << QString();
    // With skipping off, -platform is treated like any other unknown option, and its value stays
    // among the paths.
    QTest::newRow("Qt's options already taken away") << QStringList{"pong", "-platform", "x"}
        << false << int(R::Refused) << false << false << 0 << QStringList{"pong", "-platform",
                                                                          "x"}
        << "Unknown option -platform";
    QTest::newRow("a path that begins with -") << QStringList{"-unpackage-for-runtime", "-game"}
        << true << int(R::Run) << false << false << 3 << QStringList{"-game"} << QString();
    QTest::newRow("--verify") << QStringList{"--verify", "pong"} << true << int(R::Refused)
        << false << false << 0 << QStringList{"--verify", "pong"}
        << "Unknown option --verify (did you mean -verify?)";
    QTest::newRow("-VERBOSE") << QStringList{"-VERBOSE", "pong"} << true << int(R::Refused)
        << false << false << 0 << QStringList{"-VERBOSE", "pong"}
        << "Unknown option -VERBOSE (did you mean -verbose?)";
    // The first -stay-open is consumed and sets the flag; the second stays in the paths. Being a
    // real option in the wrong place, it gets a hint about its position instead of a suggestion.
    QTest::newRow("-stay-open twice") << QStringList{"-stay-open", "-stay-open", "pong"} << true
        << int(R::Refused) << false << true << 0 << QStringList{"-stay-open", "pong"}
        << "Unknown option -stay-open (it counts only right after -verbose)";
    QTest::newRow("--version among paths") << QStringList{"pong", "--version"} << true
        << int(R::Refused) << false << false << 0 << QStringList{"pong", "--version"}
        << "Unknown option --version (it counts only as the sole argument)";
    QTest::newRow("no suggestion") << QStringList{"-x"} << true << int(R::Refused) << false
                                   << false << 0 << QStringList{"-x"} << "Unknown option -x";
    // A slip of the keyboard: a letter left out, added, changed, or two swapped.
    const QStringList slips{"-verfy", "-verbos", "-py-files-onyl", "--unpackage-for-runtme",
                            "-lst", "-chekc", "--hepl", "-stay-opn", "--versoin"};
    // Paired with slips by index, so both lists must keep the same length and order.
    // "--unpackage-for-runtme" is off by two characters, an extra dash and a missing "i", and is
    // still recognised.
    const QStringList meant{"-verify", "-verbose", "-py-files-only", "-unpackage-for-runtime",
                            "-list", "-check", "--help", "-stay-open", "--version"};
    for (int i = 0; i < slips.size(); ++i) {
        QTest::newRow(qPrintable(slips.at(i))) << QStringList{slips.at(i), "pong"} << true
            << int(R::Refused) << false << false << 0 << QStringList{slips.at(i), "pong"}
            << "Unknown option " + slips.at(i) + " (did you mean " + meant.at(i) + "?)";
    }
    // Too far from every option to guess.
    QTest::newRow("-vfy") << QStringList{"-vfy", "pong"} << true << int(R::Refused) << false
                           << false << 0 << QStringList{"-vfy", "pong"}
                           << "Unknown option -vfy";
    // One character away from the existing path "-game", yet neither accepted as a path nor given
    // a suggestion.
    QTest::newRow("-game2") << QStringList{"-game2"} << true << int(R::Refused) << false
                            << false << 0 << QStringList{"-game2"} << "Unknown option -game2";
}

void TestOptionTable::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, skipQtOptions);
    QFETCH(int, kind);
    QFETCH(bool, verbose);
    QFETCH(bool, stayOpen);
    QFETCH(int, mode);
    QFETCH(QStringList, paths);
    QFETCH(QString, refusal);

    const CommandLine::Request request =
        CommandLine::parse(arguments, skipQtOptions, existsInTest);
    QCOMPARE(int(request.kind), kind);
    // Compared before the early return, so the help and version rows also prove that their refusal
    // is empty.
    QCOMPARE(request.refusal, refusal);
    // For help and version the remaining columns are only fillers and are not compared.
    if (request.kind != CommandLine::Request::Run && request.kind != CommandLine::Request::Refused)
        return;
    QCOMPARE(request.verbose, verbose);
    QCOMPARE(request.stayOpen, stayOpen);
    QCOMPARE(request.mode, mode);
    QCOMPARE(request.paths, paths);
}

// --help: the summary first (no blank line before it), every line within 79 characters and
// ended by a line break, and the usage text nowhere in it.
void TestOptionTable::helpLines()
{
    // A made-up version shows that the text prints the one it is given.
    const QString help = CommandLine::helpText(QStringLiteral("9.9.9"));
    QVERIFY(help.startsWith(
        "kestrix 9.9.9: package and unpackage apps for the Mirvex cube platform\n\nUsage:\n"));
    QVERIFY(help.endsWith('\n') && !help.endsWith("\n\n"));
    for (const QString &line : help.split('\n'))
        QVERIFY2(line.size() <= 79, qPrintable(line));
    // The word belongs to the usage text, as the next check confirms; without that check, a
    // reworded usage text would let this one pass for nothing.
    QVERIFY(!help.contains("vellable"));
    QVERIFY(CommandLine::usageText().startsWith("\nPackage or unpackage vellable apps."));
}

void TestOptionTable::everyOptionIsDocumentedOnce()
{
    const QString help = CommandLine::helpText(QStringLiteral("1"));
    for (const CommandLine::Option &option : CommandLine::options()) {
        if (!option.documented)
            continue;
        const QString name = QLatin1String(option.name);
        // A row is two spaces, perhaps "-h, ", then the name followed by a space or the line's
        // end, so a longer option with the same beginning does not match. The multiline option
        // lets ^ and $ match at each line.
        const QRegularExpression row("^  (-h, )?" + QRegularExpression::escape(name) + "( |$)",
                                     QRegularExpression::MultilineOption);
        // 0 would mean a documented option missing from the help, 2 one listed twice.
        QCOMPARE(help.count(row), 1);
    }
}

// Creates no GUI application, so this test needs no display.
QTEST_GUILESS_MAIN(TestOptionTable)

#include "tst_optiontable.moc"
