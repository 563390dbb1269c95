/*
 * Writes zip archives with chosen names or chosen damage and compares the verdict of
 * ZipEntryNames::check with the one in the test's row. names() and the last test also give the
 * same archive to Kestrix::unzip, so the verdict and what the engine then does are tested
 * together, while layouts() varies the container around the names and stops at the verdict.
 * craftZip() writes the archives, refusal() words the expected problems, and expectedPaths() lists
 * what must be on disk afterwards.
 */
#include "archivecommands.h"
#include "kestrix.h"
#include "zipentrynames.h"

#include "packagefixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// The entry names of an archive, judged before the real unzip extracts it quietly: names that
// unzip would extract under another name are refused, naming the entry; every other name comes
// out exactly as stored. Archives are written entry by entry with Python's zipfile, which
// stores any bytes as a name.
class TestZipEntryNames : public QObject
{
    Q_OBJECT

private slots:
    void names_data();
    void names();
    void layouts_data();
    void layouts();
    void quietUnzipStillFailsOnItsWarnings_data();
    void quietUnzipStillFailsOnItsWarnings();
};

namespace {

// The default arguments let a test write {"app/ok.txt"} for an entry made on Unix without a
// Unicode path field.
struct Entry
{
    Entry(const QByteArray &name, int host = 3, const QByteArray &unicodePath = QByteArray())
        : name(name)
        , host(host)
        , unicodePath(unicodePath)
    {
    }
    QByteArray name;
    int host; // of "version made by": 0 MS-DOS, 3 Unix, 11 NTFS
    QByteArray unicodePath; // an Info-ZIP Unicode path field with this name, when not empty
};

// Writes a zip archive with Python's zipfile: `entries` after `pad` plain files, with
// `comment`, and `hidden` entries in a second archive inside the comment, whose end record
// then closes the file.
bool craftZip(const QString &path, const QList<Entry> &entries, int pad = 0,
              const QByteArray &comment = QByteArray(), const QList<Entry> &hidden = {})
{
    // Names travel as hexadecimal because JSON holds Unicode text: a byte such as 0xff or a zero
    // byte would not survive in a plain JSON string.
    const auto toJson = [](const QList<Entry> &list) {
        QJsonArray array;
        for (const Entry &entry : list) {
            array.append(QJsonArray{QString::fromLatin1(entry.name.toHex()), entry.host,
                                    QString::fromLatin1(entry.unicodePath.toHex())});
        }
        return array;
    };
    // When `hidden` has entries, the script puts the second archive in place of `comment`, so a
    // caller gives one or the other.
    const QJsonObject spec{{"entries", toJson(entries)},
                           {"hidden", toJson(hidden)},
                           {"pad", pad},
                           {"comment", QString::fromLatin1(comment.toHex())}};
    // Raw returns the name's bytes untouched, since ZipInfo itself would cut a name at a zero
    // byte. Bit 0x800, which marks a UTF-8 name, is set just for names beyond ASCII that decode as
    // UTF-8. The Unicode path field carries the CRC of the stored name, which ties it to that
    // name. For `hidden`, the outer archive is first built without a comment to learn its length,
    // `start`: the comment begins there, so the inner central directory offset and each inner
    // local header offset are raised by `start`.
    static const char script[] = R"(
import io, json, struct, sys, zipfile, zlib
spec = json.loads(sys.stdin.read())
class Raw(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits
def add(z, name, host, unicode_path):
    raw = bytes.fromhex(name)
    info = Raw(raw.decode('latin-1'))
    info.raw = raw
    info.create_system = host
    try:
        if any(b > 127 for b in raw):
            raw.decode('utf-8')
            info.flag_bits |= 0x800
    except UnicodeDecodeError:
        pass
    directory = raw.endswith(b'/')
    info.external_attr = ((0o40755 << 16) | 0x10) if directory else (0o100644 << 16)
    if unicode_path:
        path = bytes.fromhex(unicode_path)
        info.extra = struct.pack('<HHBI', 0x7075, 5 + len(path), 1, zlib.crc32(raw)) + path
    z.writestr(info, b'' if directory else b'data\n')
def archive(entries, pad=0, comment=b''):
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w') as z:
        for i in range(pad):
            add(z, ('app/pad/%d' % i).encode().hex(), 3, '')
        for entry in entries:
            add(z, *entry)
        z.comment = comment
    return out.getvalue()
comment = bytes.fromhex(spec['comment'])
if spec['hidden']:
    start = len(archive(spec['entries'], spec['pad']))
    inner = archive(spec['hidden'])
    end = inner.rindex(b'PK\x05\x06')
    size, offset = struct.unpack_from('<II', inner, end + 12)
    central = bytearray(inner[offset:offset + size])
    at = 0
    while at < len(central):
        local, = struct.unpack_from('<I', central, at + 42)
        struct.pack_into('<I', central, at + 42, local + start)
        lengths = struct.unpack_from('<HHH', central, at + 28)
        at += 46 + sum(lengths)
    record = bytearray(inner[end:end + 22])
    struct.pack_into('<I', record, 16, offset + start)
    comment = inner[:offset] + bytes(central) + bytes(record)
with open(sys.argv[1], 'wb') as f:
    f.write(archive(spec['entries'], spec['pad'], comment))
)";
    QString python = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo(python).isExecutable())
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // Without Python the result is false, and as the tests wrap craftZip() in QVERIFY, they fail
    // instead of being skipped.
    if (python.isEmpty())
        return false;
    ProcessOptions options;
    // The spec goes in through standard input and the archive's path as sys.argv[1], so long entry
    // lists do not run into the limit on command line length.
    options.input = QJsonDocument(spec).toJson(QJsonDocument::Compact);
    return runProcess(python, {QStringLiteral("-c"), QString::fromLatin1(script), path}, options)
               .code()
           == 0;
}

// The paths that extracting `names` must give: each name without its trailing "/", and the
// folders on the way to it.
QStringList expectedPaths(const QList<QByteArray> &names)
{
    // A set, because names share folders: app/ok.txt and app/sub/x.txt both lead to app, which
    // must be listed once.
    QSet<QString> paths;
    for (const QByteArray &name : names) {
        QString path = QString::fromUtf8(name);
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        // Climbs from the full path to its top folder: app/sub/x.txt adds app/sub/x.txt, then
        // app/sub, then app, where no slash is left and the loop ends.
        for (;;) {
            paths.insert(path);
            const int slash = path.lastIndexOf(QLatin1Char('/'));
            if (slash < 0)
                break;
            path.truncate(slash);
        }
    }
    // Sorted, since the set has no fixed order and the comparison in names() is by position.
    QStringList sorted(paths.begin(), paths.end());
    sorted.sort();
    return sorted;
}

// Gives just the middle of the engine's message; names() adds "Could not extract ...: " before it
// and the full stop after it. Passing both texts to one arg() call fills the places in a single
// pass, so a percent sign in an entry's name is not taken for a place marker.
QString refusal(const QString &entry, const QString &why)
{
    return QStringLiteral("its entry %1 cannot be extracted under its own name (%2)")
        .arg(entry, why);
}

} // namespace

// An empty problem stands for a name that must be extracted; any other text is compared in full,
// so a change of wording in the checker has to be made here too. Several rows come in pairs around
// a limit, one refused and one let through, to show where a rule ends.
void TestZipEntryNames::names_data()
{
    // Each archive holds app/ok.txt and the entry of the row.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("host"); // of "version made by": 0 MS-DOS, 3 Unix, 11 NTFS
    QTest::addColumn<QByteArray>("unicodePath");
    QTest::addColumn<QString>("problem"); // empty: extracted as stored

    const QString dotDot = QStringLiteral("a \"..\" component");
    const QString dot = QStringLiteral("a \".\" component");
    const QString empty = QStringLiteral("an empty component");
    QTest::newRow("dot-dot inside a path")
        << QByteArray("app/../../evil.txt") << 3 << QByteArray()
        << refusal("app/../../evil.txt", dotDot);
    QTest::newRow("dot-dot first") << QByteArray("../evil.txt") << 3 << QByteArray()
                                   << refusal("../evil.txt", dotDot);
    QTest::newRow("dot-dot folder entry")
        << QByteArray("app/../") << 3 << QByteArray() << refusal("app/../", dotDot);
    QTest::newRow("dot-dot last (becomes __)")
        << QByteArray("app/..") << 3 << QByteArray() << refusal("app/..", dotDot);
    QTest::newRow("dot last (becomes _)")
        << QByteArray("app/.") << 3 << QByteArray() << refusal("app/.", dot);
    QTest::newRow("dot inside a path")
        << QByteArray("app/./x.txt") << 3 << QByteArray() << refusal("app/./x.txt", dot);
    QTest::newRow("dot first") << QByteArray("./app/x.txt") << 3 << QByteArray()
                               << refusal("./app/x.txt", dot);
    QTest::newRow("empty component")
        << QByteArray("app//x.txt") << 3 << QByteArray() << refusal("app//x.txt", empty);
    QTest::newRow("empty component of a folder")
        << QByteArray("app/sub//") << 3 << QByteArray() << refusal("app/sub//", empty);
    QTest::newRow("absolute") << QByteArray("/abs/evil.txt") << 3 << QByteArray()
                              << refusal("/abs/evil.txt", "an absolute path");
    // The literal is split after \x01 because a hexadecimal escape takes every hex digit that
    // follows: unsplit, \x01b would be the single character 0x1b. The rows with \x7f and \xff are
    // split for the same reason. In the expected problem the byte is written out as visible text.
    QTest::newRow("control character")
        << QByteArray("app/a\x01" "b.txt") << 3 << QByteArray()
        << refusal("app/a\\x01b.txt", "the control character \\x01");
    QTest::newRow("line break") << QByteArray("app/a\nb.txt") << 3 << QByteArray()
                                << refusal("app/a\\x0ab.txt", "the control character \\x0a");
    QTest::newRow("delete character") << QByteArray("app/a\x7f" "b") << 3 << QByteArray()
                                      << refusal("app/a\\x7fb", "the control character \\x7f");
    // The explicit length of 15 is needed: counted as a C string, the name would end at the zero
    // byte and be just app/ok. The zero byte is reported, not the dot-dot that stands after it.
    QTest::newRow("zero byte hiding a dot-dot")
        << QByteArray("app/ok\0/../../x", 15) << 3 << QByteArray()
        << refusal("app/ok\\x00/../../x", "the control character \\x00");
    QTest::newRow("byte 0xff") << QByteArray("app/a\xff" "b") << 3 << QByteArray()
                               << refusal("app/a\\xffb", "the byte \\xff");
    QTest::newRow("version suffix") << QByteArray("app/notes;1") << 3 << QByteArray()
                                    << refusal("app/notes;1", "the version suffix \";1\"");
    // A semicolon at the very end counts as a suffix even without digits, whereas app/a;b and the
    // folder c;1 in later rows are let through.
    QTest::newRow("empty version suffix")
        << QByteArray("app/notes;") << 3 << QByteArray()
        << refusal("app/notes;", "the version suffix \";\"");
    // The same kind of name is accepted further down with host 3 or 11: it is the host byte that
    // decides whether a backslash is refused.
    QTest::newRow("backslashes made on MS-DOS")
        << QByteArray("app\\..\\..\\evil.txt") << 0 << QByteArray()
        << refusal("app\\..\\..\\evil.txt", "backslashes in a name made on MS-DOS");
    QTest::newRow("backslash made on MS-DOS beside a slash")
        << QByteArray("app/s\\x.txt") << 0 << QByteArray()
        << refusal("app/s\\x.txt", "backslashes in a name made on MS-DOS");
    // The stored name is harmless, so this fails only if the checker also judges the Unicode path
    // field. The problem quotes both names.
    QTest::newRow("Unicode path with dot-dot")
        << QByteArray("app/uuu.txt") << 3 << QByteArray("../../evl.txt")
        << refusal("app/uuu.txt (Unicode name ../../evl.txt)", dotDot);

    // Names that only look odd come out as stored.
    // A path stored twice would be extracted twice, the later entry over the earlier one.
    QTest::newRow("the same path twice") << QByteArray("app/ok.txt") << 3 << QByteArray()
        << QStringLiteral("it holds the path app/ok.txt twice");
    // The trailing slash makes this a folder entry, yet it claims the path that app/ok.txt already
    // has, so it counts as a duplicate.
    QTest::newRow("a folder of a file's path") << QByteArray("app/ok.txt/") << 3 << QByteArray()
        << QStringLiteral("it holds the path app/ok.txt/ twice");
    // unzip cannot make a file inside a file, nor names longer than the system takes.
    QTest::newRow("a file inside a file") << QByteArray("app/ok.txt/x.txt") << 3 << QByteArray()
        << refusal("app/ok.txt/x.txt", "app/ok.txt is a file");
    // Here the file is two levels above the entry, so looking at the direct parent,
    // app/ok.txt/sub, would not be enough.
    QTest::newRow("a folder inside a file")
        << QByteArray("app/ok.txt/sub/x.txt") << 3 << QByteArray()
        << refusal("app/ok.txt/sub/x.txt", "app/ok.txt is a file");
    // 256 bytes is one more than the limit; the row with 255 bytes below must pass.
    const QByteArray longComponent = "app/" + QByteArray(256, 'n');
    QTest::newRow("a component longer than the system takes")
        << longComponent << 3 << QByteArray()
        << refusal(QString::fromLatin1(longComponent), "a component longer than 255 bytes");
    // Each folder name has 200 bytes, under the limit for a component, so only the total can be at
    // fault: 4 + 21 * 201 + 5 = 4230 bytes. With 20 folders it would be 4029 and within the 4095
    // allowed.
    QByteArray deep("app/");
    for (int i = 0; i < 21; ++i)
        deep += QByteArray(200, char('a' + i)) + '/';
    QTest::newRow("a name longer than unzip takes") << deep + "x.txt" << 3 << QByteArray()
        << refusal(QString::fromLatin1(deep + "x.txt"), "a name longer than 4095 bytes");
    QTest::newRow("a component as long as the system takes")
        << "app/" + QByteArray(255, 'n') << 3 << QByteArray() << QString();
    // Components are compared whole: ..x and a..b.txt contain two dots but are not the component
    // "..".
    QTest::newRow("dots inside names") << QByteArray("app/..x/a..b.txt") << 3 << QByteArray()
                                       << QString();
    QTest::newRow("hidden") << QByteArray("app/.hidden/.x") << 3 << QByteArray() << QString();
    QTest::newRow("like an option") << QByteArray("app/-x") << 3 << QByteArray() << QString();
    QTest::newRow("colon") << QByteArray("app/c:x.txt") << 3 << QByteArray() << QString();
    QTest::newRow("backslash made on Unix")
        << QByteArray("app/s\\x.txt") << 3 << QByteArray() << QString();
    QTest::newRow("backslash made on NTFS")
        << QByteArray("app/s\\x.txt") << 11 << QByteArray() << QString();
    QTest::newRow("semicolon without a version")
        << QByteArray("app/a;b") << 3 << QByteArray() << QString();
    QTest::newRow("version-like folder")
        << QByteArray("app/c;1/d.txt") << 3 << QByteArray() << QString();
    // The bytes are valid UTF-8, so craftZip() sets the UTF-8 flag; the row with 0xff has no valid
    // decoding and is refused.
    QTest::newRow("UTF-8") << QByteArray("app/\xc3\xbcn\xc3\xaf.txt") << 3 << QByteArray()
                           << QString();
    QTest::newRow("Unicode path naming the same")
        << QByteArray("app/u.txt") << 3 << QByteArray("app/u.txt") << QString();
}

void TestZipEntryNames::names()
{
    QFETCH(QByteArray, name);
    QFETCH(int, host);
    QFETCH(QByteArray, unicodePath);
    QFETCH(QString, problem);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString archivePath = tmp.filePath(QStringLiteral("a.zip"));
    QVERIFY(craftZip(archivePath, {{"app/ok.txt"}, {name, host, unicodePath}}));
    const QString target = tmp.filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));

    // The checker is asked directly as well as through the engine, so a failure shows which of the
    // two went wrong.
    const ZipEntryNames::Result result = ZipEntryNames::check(archivePath);
    Kestrix engine;
    QFile archive(archivePath);
    const bool extracted = engine.unzip(archive, QDir(target));
    if (problem.isEmpty()) {
        QVERIFY2(result.verdict == ZipEntryNames::Sound, qPrintable(result.problem));
        QVERIFY2(extracted, qPrintable(engine.lastError));
        // Extracted by the quiet unzip exactly as stored.
        QCOMPARE(snapshot(target).keys(), expectedPaths({"app/ok.txt", name}));
    } else {
        QCOMPARE(int(result.verdict), int(ZipEntryNames::Refused));
        QCOMPARE(result.problem, problem);
        QVERIFY(!extracted);
        QCOMPARE(engine.lastError,
                 QStringLiteral("Could not extract %1: %2.").arg(archivePath, problem));
        // Even app/ok.txt, the entry with nothing wrong, must not be there: the refusal has to
        // come before unzip writes its first file.
        QCOMPARE(entriesIn(target), QStringList());
    }
}

// Sound and Refused are judgements on the names; Unread is expected where the container itself
// does not add up, and no problem text is compared for it.
void TestZipEntryNames::layouts_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("problem"); // for Refused
    const int sound = ZipEntryNames::Sound;
    const int unread = ZipEntryNames::Unread;
    const QString dotDot = refusal("app/../../evil.txt", "a \"..\" component");
    QTest::newRow("written by the zip program") << "zip program" << sound << QString();
    QTest::newRow("with a comment") << "comment" << sound << QString();
    // unzip reads the last end record it finds: the one in the comment.
    QTest::newRow("end record inside the comment") << "hidden" << int(ZipEntryNames::Refused)
                                                   << dotDot;
    QTest::newRow("zip64, 65,536 entries") << "zip64" << sound << QString();
    QTest::newRow("zip64, 65,536 entries, the last one with dot-dot")
        << "zip64 dot-dot" << int(ZipEntryNames::Refused) << dotDot;
    QTest::newRow("bytes before the archive") << "prefix" << unread << QString();
    QTest::newRow("bytes after the archive") << "suffix" << unread << QString();
    QTest::newRow("damaged central directory") << "damaged" << unread << QString();
    QTest::newRow("more entries than counted") << "miscounted" << unread << QString();
    QTest::newRow("no archive") << "garbage" << unread << QString();
    QTest::newRow("no entries") << "empty" << unread << QString();
}

void TestZipEntryNames::layouts()
{
    QFETCH(QString, layout);
    QFETCH(int, verdict);
    QFETCH(QString, problem);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString archivePath = tmp.filePath(QStringLiteral("a.zip"));
    // The "miscounted" layout relies on there being exactly three entries here, and the zip64
    // layout adds them to its padding.
    const QList<Entry> plain{{"app/"}, {"app/ok.txt"}, {"app/sub/x.txt"}};
    if (layout == QLatin1String("zip program")) {
        QVERIFY(writeFile(tmp.filePath("src/-app/manifest.json"), "{}"));
        QVERIFY(writeFile(tmp.filePath("src/-app/.hidden/a;b"), "x"));
        QVERIFY(writeFile(tmp.filePath("src/-app/\xc3\xbcn\xc3\xaf.txt"), "y"));
        QVERIFY(QDir().mkpath(tmp.filePath("src/-app/empty")));
        // The folder's name starts with a dash, so it is passed as ./-app to keep it from being
        // read as an option.
        QVERIFY(PackageFixture::zipInto(tmp.filePath("src"), archivePath, {"./-app"}));
    } else if (layout == QLatin1String("comment")) {
        QVERIFY(craftZip(archivePath, plain, 0, "made by hand"));
    } else if (layout == QLatin1String("hidden")) {
        QVERIFY(craftZip(archivePath, plain, 0, QByteArray(), {{"app/../../evil.txt"}}));
        // The real unzip reads the archive in the comment.
        QCOMPARE(PackageFixture::zipEntries(archivePath), QStringList{"app/../../evil.txt"});
    } else if (layout == QLatin1String("zip64")) {
        // 65,533 padding entries and the three of `plain` make 65,536, one more than a 16-bit
        // count can hold. The next layout gets there with 65,534 and two.
        QVERIFY(craftZip(archivePath, plain, 65533));
    } else if (layout == QLatin1String("zip64 dot-dot")) {
        QVERIFY(craftZip(archivePath, {{"app/ok.txt"}, {"app/../../evil.txt"}}, 65534));
    } else if (layout == QLatin1String("garbage")) {
        QVERIFY(writeFile(archivePath, QByteArray(3000, 'g')));
    } else if (layout == QLatin1String("empty")) {
        QVERIFY(craftZip(archivePath, {}));
    } else {
        // The remaining layouts start from a good archive and change its bytes, so the one change
        // is the reason for the verdict.
        QVERIFY(craftZip(archivePath, plain));
        QByteArray bytes = readFile(archivePath);
        if (layout == QLatin1String("prefix")) {
            // Puts 17 bytes in front without touching the offsets stored inside, which then all
            // point 17 bytes too early.
            bytes.prepend("#!/bin/sh\nexit 0\n");
        } else if (layout == QLatin1String("suffix")) {
            bytes.append("trailing bytes");
        } else if (layout == QLatin1String("damaged")) {
            // The last match is the third entry's header in the central directory, so the two
            // headers before it still read well.
            const int central = bytes.lastIndexOf(QByteArray("PK\x01\x02", 4));
            bytes.replace(central, 4, "XXXX");
        } else if (layout == QLatin1String("miscounted")) {
            // Three entries, counted as two.
            const int end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
            // Bytes 8 and 10 of the end record begin its two entry counts, for this disk and in
            // total. Both are little-endian 16-bit numbers with a zero high byte here, so setting
            // the low byte is enough. The directory's stored size still covers three entries.
            bytes[end + 8] = 2;
            bytes[end + 10] = 2;
        }
        QVERIFY(writeFile(archivePath, bytes));
    }
    // Makes sure that the zip64 rows really test zip64: without the locator they could pass on an
    // ordinary archive.
    if (layout.startsWith(QLatin1String("zip64"))) {
        // Python wrote the zip64 end records, as the zip program does past 65,535 entries.
        QVERIFY(readFile(archivePath).contains(QByteArray("PK\x06\x07", 4)));
    }

    const ZipEntryNames::Result result = ZipEntryNames::check(archivePath);
    QVERIFY2(int(result.verdict) == verdict, qPrintable(result.problem));
    if (verdict == ZipEntryNames::Refused)
        QCOMPARE(result.problem, problem);
}

void TestZipEntryNames::quietUnzipStillFailsOnItsWarnings_data()
{
    // Archives this reader lets through (it reads the central directory only), which unzip
    // still warns about when quiet.
    QTest::addColumn<QByteArray>("localName"); // the local header's name of app/AAA.txt
    QTest::addColumn<QString>("warning");
    QTest::newRow("local name other than the central one")
        << QByteArray("app/BBB.txt") << "app/AAA.txt:  mismatching \"local\" filename (app/BBB.txt)";
}

void TestZipEntryNames::quietUnzipStillFailsOnItsWarnings()
{
    QFETCH(QByteArray, localName);
    QFETCH(QString, warning);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString archivePath = tmp.filePath(QStringLiteral("a.zip"));
    QVERIFY(craftZip(archivePath, {{"app/ok.txt"}, {"app/AAA.txt"}}));
    // The local header comes first.
    QByteArray bytes = readFile(archivePath);
    // The new name must also have 11 bytes. A different length would move everything behind it,
    // and the offsets in the central directory would no longer fit.
    bytes.replace(bytes.indexOf("app/AAA.txt"), 11, localName);
    QVERIFY(writeFile(archivePath, bytes));
    // The verdict has to be Sound, or the engine would stop at the check and the warning of unzip
    // would not be reached.
    QCOMPARE(int(ZipEntryNames::check(archivePath).verdict), int(ZipEntryNames::Sound));

    QVERIFY(QDir().mkpath(tmp.filePath("target")));
    Kestrix engine;
    QFile archive(archivePath);
    QVERIFY(!engine.unzip(archive, QDir(tmp.filePath("target"))));
    // Exit code 1 is how unzip reports that it finished with warnings. The engine must count that
    // as a failure and pass on unzip's output, which the next check searches for the warning.
    QVERIFY2(engine.lastError.startsWith(
                 QStringLiteral("%1 failed with exit code 1; its output: ")
                     .arg(ArchiveCommands::unzipProgram())),
             qPrintable(engine.lastError));
    QVERIFY2(engine.lastError.contains(warning), qPrintable(engine.lastError));
}

QTEST_GUILESS_MAIN(TestZipEntryNames)

#include "tst_zipentrynames.moc"
