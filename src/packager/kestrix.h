#pragma once

#include "vellexception.h"
#include "zipentrynames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QVariant>
#include <QString>
#include <QStringList>

#include <functional>

class BackgroundRemoval;
class DirectoryHandle;

// The packaging engine: packages an app directory into a .vellapp file, unpackages one,
// verifies one, encrypts Python sources over a tree and runs the archive tools. Each
// operation has a source file named after it; this is where each declaration below lives:
//   kestrix.cpp            the constructors, and the tree helpers copyDir and removeDir
//   kestrix_package.cpp    packagePath, package, packageTo, installPackage,
//                          requirePackagePath, requireSourceDateEpoch
//   kestrix_unpackage.cpp  unpackage, unpackageTo
//   kestrix_verify.cpp     verify, verifyPackage, lastVerifyError, checkPackage; the
//                          reading itself is PackageReader's (packagereader.cpp), which
//                          only verification uses
//   kestrix_pyfiles.cpp    encryptPyFiles, decryptPyFiles, encryptPyFile, judgePyDirectory,
//                          checkEncryptionTarget
//   kestrix_archive.cpp    zip, unzip, extract, setProgressCallback (the archive tools)
//   kestrix_check.cpp      checkApp, checkPackaging, checkManifest, appKind,
//                          encryptsSources, hasPythonSources, manifestHasPythonSources
//   kestrix_language.cpp   appLanguage, manifestLanguage
//   kestrix_list.cpp       listPackage
//   kestrix_files.cpp      encryptFile, decryptFile, encryptArchive, requireCipherSettings
// What the engine builds on lives below it: src/base (what one run shares), src/fs (file
// trees and scratch directories) and src/tools (the archive tools and zip directories).
class Kestrix : public QObject
{
    Q_OBJECT

public:
    // Every failure of the engine that is not a plain bool result.
    class PackagingException : public VellException
    {
    public:
        explicit PackagingException(const QString &message);
    };

    enum AppLanguage {
        LanguageUnknown = 0,
        LanguagePython = 1,
        LanguageJavaScript = 2,
        LanguageExecutable = 3
    };

    // What packaging makes of an app folder, judged from its manifest before anything is
    // written; every road that packages, checks, unpackages or verifies asks here.
    struct AppCheck
    {
        enum Problem { NoProblem, ManifestUnreadable, ManifestUnparsable, NoAppObject, NoTitle, NoKind };
        // Whether the folder is an app that the program packages: a manifest that parses to
        // an object with an "app" object, a title and one of the kinds of app.
        bool packaged = false;
        Problem problem = NoProblem;
        // Why not, naming the manifest: "<path>/manifest.json: its ... has no title".
        QString cause;
        // The kind the app model will load it as ("pythonqt", "executable", ...).
        QString kind;
        // Whether its Python sources are stored encrypted in the package.
        bool sourcesEncrypted = false;
        // Whether unpackaging takes its .epy files for encrypted sources and decrypts them:
        // when its sources are encrypted, and for an app that release 0.2.0 called a Python
        // app (an executable without a runtime), whose sources that release encrypted.
        bool epyDecrypted = false;
        // The manifest's "app" object.
        QHash<QString, QVariant> app;
    };

    // What packaging an app folder would come to, judged without writing anything.
    struct PackagingCheck
    {
        // Whether packaging would succeed, as far as it can be told before writing.
        bool packages = false;
        // Else the first reason packaging would fail, as packaging gives it.
        QString cause;
        // What the package would hold: files (Python sources counted as encrypted, compiled
        // ones left out), folders, and the files' bytes.
        qint64 files = 0;
        qint64 folders = 0;
        qint64 bytes = 0;
        // The Python sources that would be stored encrypted, by their path in the app.
        QStringList encryptedSources;
    };

    // How long an archive tool may stay silent before its run is given up.
    static constexpr int ToolSilenceLimitMs = 30000;

    explicit Kestrix(QObject *parent = nullptr);

    // The error text of the last failed archive tool run; empty after a good run.
    QString lastError;

    // Tree helpers (kestrix.cpp), as FileTree::copyTree and FileTree::removeTree (without
    // flags: a file given as the path fails the removal and stays) do them.
    static bool copyDir(QString from, QString to);
    static bool removeDir(QString path);

    // Packaging (kestrix_package.cpp).
    // Where the package of the app folder at `appPath` goes: beside it, named after the
    // folder's whole name (my.game gives my.game.vellapp).
    static QString packagePath(const QString &appPath);
    void package(QDir appDir);
    void packageTo(QDir appDir, QFile &packageFile);
    // The last step of packaging on every road: puts the finished, verified package file at
    // `newPackagePath` at `packagePath`, replacing an older package there in one rename
    // (after which the new one is on disk) and keeping its permission bits. A link, device
    // or directory at `packagePath` is refused and left as it is. Throws on failure, when
    // the older package is still there.
    static void installPackage(const QString &newPackagePath, const QString &packagePath);
    // Throws when `packagePath` holds something other than a plain file.
    static void requirePackagePath(const QString &packagePath);

    // Unpackaging (kestrix_unpackage.cpp).
    void unpackage(QFile &package, bool forRuntime);
    void unpackageTo(QFile &package, QDir targetDir, bool forRuntime);

    // Verification (kestrix_verify.cpp). Each of these reads the package once, in memory
    // (PackageReader), and writes nothing anywhere; none throws.
    //
    // verify(): true when the package holds what unpackaging for editing would unpack (one
    // app folder of folders and plain files, names that unzip keeps, good CRCs), its Python
    // sources decrypt with whole padding, and the image assets of an app folder named
    // "assets" carry good checksums. Says why it failed on the warning channel and in
    // lastVerifyError().
    bool verify(QFile &package);
    // What verify() proves and more, on the same one reading: also that the package's app
    // folder holds a manifest.json of an app that the program packages and, when
    // `workingCopy` is not empty (a package just written from it), exactly the working copy
    // that was zipped: the same files and directories, each file byte for byte (Python
    // sources as they were packaged, encrypted), the same permission bits. Answers false with
    // the first problem, naming the entry by its path inside the package, in *cause. A
    // `workingCopyRemoval` given is started as soon as the working copy has been compared,
    // whatever the outcome. With `appFolder`, the app folder the working copy was copied
    // from, every Python source that packaging encrypted must decrypt to its source there.
    bool verifyPackage(QFile &package, const QString &workingCopy, QString *cause,
                       BackgroundRemoval *workingCopyRemoval = nullptr,
                       const QString &appFolder = QString());
    // Why the last verification of this object failed; empty after a successful one.
    QString lastVerifyError() const;

    // Python sources over a tree (kestrix_pyfiles.cpp).
    void encryptPyFiles(QString path);
    // The walk's judgement of one directory of a tree whose sources it encrypts, made before
    // anything there is converted; packaging and its check both ask here. `files` are the
    // names of the directory's regular files and `subdirectories` those of its real
    // subdirectories (hidden ones left out), `contentOf` gives the file that holds a file's
    // content. Throws the walk's refusal: two sources that would become one .epy, a
    // directory or another .epy in a source's way, an .epy that no source replaces and that
    // is not a source encrypted with the key in use. Answers the sources to encrypt, in the
    // order of `files`.
    // `forPackage`: the folder is (a copy of) an app being packaged, whose .epy files all go
    // into the package as encrypted sources; the in-place walk of "-py-files-only" leaves the
    // .epy files it does not write alone.
    static QStringList judgePyDirectory(const QString &path, const QStringList &files,
                                        const QStringList &subdirectories,
                                        const std::function<QString(const QString &)> &contentOf,
                                        bool forPackage = true);
    void decryptPyFiles(QString path);
    void encryptPyFile(QFile &file);
    // Says that the trees this engine converts are copies in a scratch directory of the run:
    // a converted file is then not flushed to disk on its own before its source goes (the
    // user's own files always are).
    void setConvertingInScratch(bool inScratch) { m_inScratch = inScratch; }

    // Archive tools (kestrix_archive.cpp).
    bool zip(QDir dir, QFile &archive);
    bool unzip(QFile &archive, QDir targetDir);
    // Receives the bytes read so far and the bytes in total of the files that zip() is
    // archiving, as the zip program reports them (at least twice a second while it runs, and
    // once at its end), on the calling thread. Without one the reports go nowhere.
    using ProgressCallback = std::function<void(qint64 done, qint64 total)>;
    void setProgressCallback(ProgressCallback callback);

    // The judgement of an app folder (kestrix_check.cpp).
    static AppCheck checkApp(const QString &appPath);
    // Judges the app folder at `appPath` as packaging it would, in packaging's order, and
    // writes nothing anywhere: the settings it needs, the manifest (checkApp), the package's
    // place and whether its folder can be written to, every entry as the copy meets it
    // (FileTree::judgeTree), the Python sources as the walk meets them (judgePyDirectory),
    // and what verification checks in the package: the names as unpackaging meets them, for
    // an app that unpackaging reads as a Python app's no source held twice and whole padding
    // of every .epy (PackageReader::sourceHeldTwice, endsInWholePadding), and the image
    // checksums (PackageReader::isCheckedImage, fileCrcMatches).
    static PackagingCheck checkPackaging(const QString &appPath);
    // The same judgement of the manifest's bytes (as a package holds them), its causes naming
    // the manifest as `manifestPath`.
    static AppCheck checkManifest(const QByteArray &manifestBytes, const QString &manifestPath);
    // The kind of app an "app" object names, or an empty text when it names none.
    static QString appKind(const QHash<QString, QVariant> &app);
    // Whether the Python sources of an app with this "app" object are encrypted: not for an
    // executable app (runtime "executable", or an executable and no runtime; a runtime whose
    // text is empty is none, as the app model reads it); else exactly when its language is
    // "python" in any letter case; else (pythonqt, no language) yes.
    static bool encryptsSources(const QHash<QString, QVariant> &app);
    // Whether the .epy files of the app folder at `appDir` are its encrypted sources, by the
    // rule above (for a manifest with an "app" object) or by the language probe of earlier
    // releases; false without a readable manifest.
    static bool hasPythonSources(QDir appDir);
    // The same for an app whose manifest holds `manifestBytes`.
    static bool manifestHasPythonSources(const QByteArray &manifestBytes);

    // Listing (kestrix_list.cpp): the entries of the package at `packagePath`, in the order
    // of its zip directory, read without writing anything anywhere: the package is decrypted
    // in memory, only where its zip directory lies. Throws a PackagingException naming the
    // package when it does not decrypt with the key in use, is cut short, or its zip
    // directory is damaged.
    static QVector<ZipEntryNames::Entry> listPackage(const QString &packagePath);

    // Manifest language probe (kestrix_language.cpp).
    static AppLanguage appLanguage(QDir appDir);
    // The same probe of a manifest's bytes.
    static AppLanguage manifestLanguage(const QByteArray &manifestBytes);
    // The same probe of a decoded manifest (empty when it did not decode).
    static AppLanguage manifestLanguage(const QHash<QString, QVariant> &manifest);

    // Single files in the encrypted format (kestrix_files.cpp).
    bool encryptFile(QFile &source, QFile &destination);
    bool decryptFile(QFile &source, QFile &destination);
    // The encryption step of packaging, on both roads: encrypts the archive into the package
    // file and closes both, throwing as encryptFile() does, or when the system reports a
    // failed write as the package is closed.
    void encryptArchive(QFile &archive, QFile &package);
    // Throws the cipher's PackagingException when the key or IV setting is missing or
    // malformed; every operation that needs the cipher asks before it writes anything.
    static void requireCipherSettings();
    // Packaging's check of the environment (kestrix_package.cpp).
    // Throws a PackagingException naming the variable when SOURCE_DATE_EPOCH is set to
    // anything but a whole number of seconds from 0 up (the zip program reads it too, and
    // stores no time later than it); every packaging road asks before it writes anything.
    static void requireSourceDateEpoch();

private:
    // The verifications above: verify() without `judgeContents`, verifyPackage() with it.
    bool checkPackage(QFile &package, bool judgeContents, const QString &workingCopy,
                      QString *cause, BackgroundRemoval *workingCopyRemoval = nullptr,
                      const QString &appFolder = QString());

    // The walks of encryptPyFiles and decryptPyFiles over one opened directory and those
    // below it: every file is read, written, renamed and removed relative to its opened
    // directory, and no directory is entered through a link.
    // Without `convert`, the decrypting walk only refuses what it would refuse before it
    // converts anything (a source beside its encrypted form), and converts nothing.
    void encryptPyDirectory(const DirectoryHandle &dir);
    void decryptPyDirectory(const DirectoryHandle &dir, bool convert = true);
    // Refuses to encrypt the source `sourceName` of `dir` where that would lose a file: a
    // link or hidden file as the source, a link or directory at its .epy, an .epy that this
    // engine wrote from another source, or one of the user's that is not named after exactly
    // this source.
    void checkEncryptionTarget(const DirectoryHandle &dir, const QString &sourceName);
    // encryptPyFile for the source `sourceName` of `dir`.
    void encryptSource(const DirectoryHandle &dir, const QString &sourceName);

    // unzip() of the archive at `archivePath`, whose names `names` has read already.
    bool extract(const QString &archivePath, QDir targetDir, const ZipEntryNames::Result &names);

    QString m_lastVerifyError;
    bool m_inScratch = false;
    ProgressCallback m_progress;
    // The .epy files this engine has written (by the real path of their directory), each
    // with the source it was written from. They are kept for the engine's whole life, which
    // is one run of the program for the application's engine.
    QHash<QString, QString> m_encryptedSources;
};
