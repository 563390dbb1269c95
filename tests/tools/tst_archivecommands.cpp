/*
 * Compares the argument lists built for zip and unzip, and the paths at which the two tools are
 * looked for, with values written out here. Qt Test calls a _data slot first and then runs the
 * slot of the same name once per row. The tables centre on names that begin with a dash, which
 * must get a ./ in front so that the tool takes them for files and not for options. The path test
 * needs no table: it compares with the test program's own directory.
 */
#include "archivecommands.h"

#include <QCoreApplication>
#include <QtTest>

// The command lines of the archive tools and where the tools are looked for, without running
// anything.
class TestArchiveCommands : public QObject
{
    Q_OBJECT

private slots:
    void zipArguments_data();
    void zipArguments();
    void unzipArguments_data();
    void unzipArguments();
    void toolsLiveBesideTheProgram();
};

void TestArchiveCommands::zipArguments_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("dirName");
    QTest::addColumn<QStringList>("expected");

    // Recursive and quiet but for the progress lines.
    const QStringList options{"-r", "-q", "--progress"};
    QTest::newRow("plain") << "/out/myapp.zip" << "myapp"
                           << options + QStringList{"/out/myapp.zip", "myapp"};
    QTest::newRow("spaces stay one argument")
        << "/out dir/my app.zip" << "my app"
        << options + QStringList{"/out dir/my app.zip", "my app"};
    QTest::newRow("dotted name kept whole")
        << "/out/my.app.zip" << "my.app" << options + QStringList{"/out/my.app.zip", "my.app"};
    // The directory name becomes ./-x, while /out/-x.zip stays as it is: it starts with a slash,
    // so its dash cannot be read as an option.
    QTest::newRow("name like an option")
        << "/out/-x.zip" << "-x" << options + QStringList{"/out/-x.zip", "./-x"};
    QTest::newRow("lone dash") << "/out/-.zip" << "-" << options + QStringList{"/out/-.zip", "./-"};
    QTest::newRow("double dash")
        << "/out/--.zip" << "--" << options + QStringList{"/out/--.zip", "./--"};
    // Here the archive is the one at risk, since a relative path may start with the dash itself.
    QTest::newRow("archive path like an option")
        << "-@.zip" << "app" << options + QStringList{"./-@.zip", "app"};
    QTest::newRow("dash inside a name")
        << "/out/a-b.zip" << "a-b" << options + QStringList{"/out/a-b.zip", "a-b"};
}

void TestArchiveCommands::zipArguments()
{
    QFETCH(QString, archive);
    QFETCH(QString, dirName);
    QFETCH(QStringList, expected);
    QCOMPARE(ArchiveCommands::zipArguments(archive, dirName), expected);
}

void TestArchiveCommands::unzipArguments_data()
{
    QTest::addColumn<QString>("archive");
    // Held as a plain int, so the enum needs no metatype declaration; unzipArguments() casts it
    // back.
    QTest::addColumn<int>("output");
    QTest::addColumn<QStringList>("expected");
    const int quiet = ArchiveCommands::Quiet;
    const int listing = ArchiveCommands::Listing;
    QTest::newRow("plain") << "/tmp/myapp.zip" << quiet
                           << QStringList{"-qq", "-o", "/tmp/myapp.zip"};
    QTest::newRow("spaces") << "/tmp/a b/my app.zip" << quiet
                            << QStringList{"-qq", "-o", "/tmp/a b/my app.zip"};
    QTest::newRow("like an option") << "-x.zip" << quiet << QStringList{"-qq", "-o", "./-x.zip"};
    // Without -qq unzip prints the names it extracts, which a listing needs; -o stays, so it
    // overwrites without asking.
    QTest::newRow("listing") << "/tmp/myapp.zip" << listing
                             << QStringList{"-o", "/tmp/myapp.zip"};
    QTest::newRow("listing, like an option") << "-x.zip" << listing
                                             << QStringList{"-o", "./-x.zip"};
}

void TestArchiveCommands::unzipArguments()
{
    QFETCH(QString, archive);
    QFETCH(int, output);
    QFETCH(QStringList, expected);
    QCOMPARE(ArchiveCommands::unzipArguments(archive, ArchiveCommands::UnzipOutput(output)),
             expected);
}

void TestArchiveCommands::toolsLiveBesideTheProgram()
{
    QCOMPARE(ArchiveCommands::toolPath(QStringLiteral("/opt/k s"), QStringLiteral("zip")),
             QStringLiteral("/opt/k s/zip"));
    const QString here = QCoreApplication::applicationDirPath();
    QCOMPARE(ArchiveCommands::zipProgram(), here + QStringLiteral("/zip"));
    QCOMPARE(ArchiveCommands::unzipProgram(), here + QStringLiteral("/unzip"));
}

QTEST_GUILESS_MAIN(TestArchiveCommands)
#include "tst_archivecommands.moc"
