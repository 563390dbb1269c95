/*
 * Checks what JsonFile::read() reports for different things at a path: plain files, links,
 * directories, FIFOs, devices and files around the size limit. reads_data() pairs a Setup with the
 * expected status, text size and message. For each row, reads() has build() create that object in
 * a fresh temporary directory, reads the path and compares the results. Both enums go through the
 * table as int. The POSIX calls and the /dev paths tie the test to Unix-like systems.
 */
#include "jsonfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// What stands at the path that is read.
enum Setup {
    RegularFile,
    EmptyFile,
    LinkToFile,
    Nothing,
    DanglingLink,
    Directory,
    LinkToDirectory,
    Fifo,
    LinkToFifo,
    LinkToDevZero,
    LinkToDevNull,
    ExactlyMaxSize,
    OneByteTooLarge,
    NoPermission
};

const QByteArray Text = R"({"app": {"title": "T"}})";

// Builds `setup` at `path`; `scratch` is a directory for link targets.
bool build(Setup setup, const QString &path, const QString &scratch)
{
    // Nothing exists at this path until a case creates it; DanglingLink relies on that.
    const QString target = scratch + QStringLiteral("/target");
    const auto writeTarget = [&](const QByteArray &bytes) {
        QFile file(target);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    // resize() extends the new file with zero bytes without a 16 MiB buffer being built here.
    // reads() counts those zeros for ExactlyMaxSize.
    const auto sized = [&](qint64 size) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.resize(size);
    };
    switch (setup) {
    case RegularFile: {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(Text) == Text.size();
    }
    case EmptyFile:
        return sized(0);
    case LinkToFile:
        return writeTarget(Text) && QFile::link(target, path);
    case Nothing:
        return true;
    case DanglingLink:
        return QFile::link(target, path);
    case Directory:
        return QDir().mkdir(path);
    case LinkToDirectory:
        return QDir().mkdir(target) && QFile::link(target, path);
    case Fifo:
        // Opening a FIFO for reading normally blocks until a writer opens it, and the test starts
        // no writer. Mode 0600 grants the owner access, so permissions are not what makes the read
        // fail.
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    case LinkToFifo:
        return ::mkfifo(QFile::encodeName(target).constData(), 0600) == 0
            && QFile::link(target, path);
    case LinkToDevZero:
        return QFile::link(QStringLiteral("/dev/zero"), path);
    case LinkToDevNull:
        return QFile::link(QStringLiteral("/dev/null"), path);
    case ExactlyMaxSize:
        return sized(JsonFile::MaxSize);
    case OneByteTooLarge:
        return sized(JsonFile::MaxSize + 1);
    case NoPermission:
        // The size has to be set first: once the permissions are gone, an ordinary user could no
        // longer open the file for writing.
        return sized(1) && QFile::setPermissions(path, QFileDevice::Permissions());
    }
    // Reached only if the int from the table matches no enumerator; the QVERIFY in reads() then
    // stops the row.
    return false;
}

} // namespace

class TestJsonFile : public QObject
{
    Q_OBJECT

private slots:
    void reads_data();
    void reads();
};

void TestJsonFile::reads_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("size");   // of the text read
    QTest::addColumn<QString>("reason"); // %1: the path

    const QString notRegular = QStringLiteral("%1 is not a regular file");
    const QString tooLarge = QStringLiteral("%1 is larger than 16777216 bytes");
    QTest::newRow("regular file") << int(RegularFile) << int(JsonFile::Read) << qint64(Text.size())
                                  << QString();
    QTest::newRow("empty file") << int(EmptyFile) << int(JsonFile::Read) << qint64(0) << QString();
    QTest::newRow("link to a regular file") << int(LinkToFile) << int(JsonFile::Read)
                                            << qint64(Text.size()) << QString();
    // The size is spelled out here while build() uses JsonFile::MaxSize, so a changed constant
    // makes this row fail instead of moving the limit unnoticed.
    QTest::newRow("exactly 16 MiB") << int(ExactlyMaxSize) << int(JsonFile::Read)
                                    << qint64(16 * 1024 * 1024) << QString();
    QTest::newRow("nothing") << int(Nothing) << int(JsonFile::Missing) << qint64(0) << QString();
    QTest::newRow("dangling link") << int(DanglingLink) << int(JsonFile::Missing) << qint64(0)
                                   << QString();
    QTest::newRow("directory") << int(Directory) << int(JsonFile::Unreadable) << qint64(0)
                               << notRegular;
    QTest::newRow("link to a directory") << int(LinkToDirectory) << int(JsonFile::Unreadable)
                                         << qint64(0) << notRegular;
    QTest::newRow("FIFO without a writer") << int(Fifo) << int(JsonFile::Unreadable) << qint64(0)
                                           << notRegular;
    QTest::newRow("link to a FIFO") << int(LinkToFifo) << int(JsonFile::Unreadable) << qint64(0)
                                    << notRegular;
    QTest::newRow("link to /dev/zero") << int(LinkToDevZero) << int(JsonFile::Unreadable)
                                       << qint64(0) << notRegular;
    QTest::newRow("link to /dev/null") << int(LinkToDevNull) << int(JsonFile::Unreadable)
                                       << qint64(0) << notRegular;
    QTest::newRow("16 MiB and one byte") << int(OneByteTooLarge) << int(JsonFile::Unreadable)
                                         << qint64(0) << tooLarge;
    QTest::newRow("no permission") << int(NoPermission) << int(JsonFile::Unreadable) << qint64(0)
                                   << QStringLiteral("Could not read %1: Permission denied");
}

void TestJsonFile::reads()
{
    QFETCH(int, setup);
    QFETCH(int, status);
    QFETCH(qint64, size);
    QFETCH(QString, reason);

    // Permission bits do not stop root, so the read would succeed and the expected "Permission
    // denied" would never come.
    if (setup == NoPermission && ::geteuid() == 0)
        QSKIP("The superuser reads any file");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("manifest.json"));
    QVERIFY(build(Setup(setup), path, tmp.path()));

    // A read that blocks (a FIFO without a writer) ends the test program instead of hanging.
    ::alarm(30);
    // Starts out filled so that the size check also proves that read() discards old content: the
    // rows for Missing and Unreadable expect 0 bytes, not the 9 of "left over".
    QByteArray text("left over");
    QString why;
    const JsonFile::Status result = JsonFile::read(path, text, &why);
    ::alarm(0);

    QCOMPARE(int(result), status);
    QCOMPARE(qint64(text.size()), size);
    if (setup == RegularFile || setup == LinkToFile)
        QCOMPARE(text, Text);
    if (setup == ExactlyMaxSize)
        QCOMPARE(text.count('\0'), text.size());
    // A null reason stands for "no message". It is kept away from arg(), which would print a
    // warning about the missing %1.
    QCOMPARE(why, reason.isNull() ? QString() : reason.arg(path));
}

// The class with Q_OBJECT is declared in this source file, so the moc output has to be included
// below it.
QTEST_GUILESS_MAIN(TestJsonFile)
#include "tst_jsonfile.moc"
