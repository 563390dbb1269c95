#pragma once

#include "processrunner.h"

#include <QDir>
#include <QString>
#include <QStringList>

// A file system mounted for the length of a test: a tmpfs of a given size, an image file, or a
// read-only bind of a directory. It is unmounted again when the object goes. Mounting needs
// root and a system that allows it; isValid() and errorString() tell whether it worked.
class ScopedMount
{
public:
    // A tmpfs of `kibibytes` KiB at `mountPoint` (created when missing).
    static ScopedMount tmpfs(const QString &mountPoint, int kibibytes)
    {
        ScopedMount mount(mountPoint);
        mount.m_valid = run({QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                             QStringLiteral("size=%1k").arg(kibibytes), QStringLiteral("tmpfs"),
                             mountPoint},
                            &mount.m_errorString);
        mount.m_mounted = mount.m_valid;
        return mount;
    }

    // The file system in the image file `image` at `mountPoint`, through a loop device, with
    // the mount options `options` (none when empty).
    static ScopedMount loopImage(const QString &image, const QString &mountPoint,
                                 const QString &options)
    {
        ScopedMount mount(mountPoint);
        QString all = QStringLiteral("loop");
        if (!options.isEmpty())
            all += QLatin1Char(',') + options;
        mount.m_valid = run({QStringLiteral("-o"), all, image, mountPoint}, &mount.m_errorString);
        mount.m_mounted = mount.m_valid;
        return mount;
    }

    // `source` seen read-only at `mountPoint`.
    static ScopedMount readOnlyBind(const QString &source, const QString &mountPoint)
    {
        ScopedMount mount(mountPoint);
        mount.m_valid = run({QStringLiteral("--bind"), source, mountPoint}, &mount.m_errorString);
        mount.m_mounted = mount.m_valid;
        if (mount.m_valid) {
            mount.m_valid = run({QStringLiteral("-o"), QStringLiteral("remount,bind,ro"),
                                 mountPoint},
                                &mount.m_errorString);
        }
        return mount;
    }

    ScopedMount(ScopedMount &&other) noexcept
        : m_mountPoint(other.m_mountPoint)
        , m_errorString(other.m_errorString)
        , m_valid(other.m_valid)
        , m_mounted(other.m_mounted)
    {
        other.m_mounted = false;
    }
    ScopedMount(const ScopedMount &) = delete;
    ScopedMount &operator=(const ScopedMount &) = delete;

    ~ScopedMount()
    {
        if (m_mounted) {
            QString ignored;
            run(QStringList{QStringLiteral("-l"), m_mountPoint}, &ignored, QStringLiteral("umount"));
        }
    }

    // Changes the size of a mounted tmpfs.
    bool resize(int kibibytes)
    {
        return run({QStringLiteral("-o"), QStringLiteral("remount,size=%1k").arg(kibibytes),
                    m_mountPoint},
                   &m_errorString);
    }

    bool isValid() const { return m_valid; }
    QString errorString() const { return m_errorString; }

private:
    explicit ScopedMount(const QString &mountPoint)
        : m_mountPoint(mountPoint)
    {
        QDir().mkpath(mountPoint);
    }

    static bool run(const QStringList &arguments, QString *errorString,
                    const QString &program = QStringLiteral("mount"))
    {
        ProcessOptions options;
        options.channels = QProcess::MergedChannels;
        options.timeoutMs = 30000;
        const ProcessResult result = runProcess(program, arguments, options);
        if (!result.started || result.timedOut) {
            *errorString = program + QStringLiteral(" did not run: ")
                           + (result.started ? QStringLiteral("timed out") : result.errorString);
            return false;
        }
        if (result.code() != 0) {
            *errorString = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '))
                           + QStringLiteral(" failed: ")
                           + QString::fromLocal8Bit(result.out).trimmed();
            return false;
        }
        return true;
    }

    QString m_mountPoint;
    QString m_errorString;
    bool m_valid = false;
    bool m_mounted = false;
};
