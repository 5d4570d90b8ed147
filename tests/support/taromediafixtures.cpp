/*
 * Drives the ffmpeg and ffprobe command line tools through QProcess. Clips are written to one
 * folder under the test's data root and found again there by name. The probe functions go through
 * runProbe(), which turns ffprobe's JSON into Qt variants, while runTool() runs a program and
 * keeps the caller's events flowing.
 */
#include "support/taromediafixtures.h"

#include "support/tarotestenv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryFile>

namespace {

QString mediaFolder()
{
    const QString folder = TaroTest::dataRoot() + QStringLiteral("/test-media");
    QDir().mkpath(folder);
    return folder;
}

QVariantMap runProbe(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("ffprobe"),
        QStringList { QStringLiteral("-v"), QStringLiteral("error"),
            QStringLiteral("-print_format"), QStringLiteral("json") }
            + arguments);
    // A timeout, a failed start and a non-zero exit all end here with an empty map, which callers
    // also get for output that is not JSON.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning("ffprobe failed: %s", process.readAllStandardError().constData());
        return QVariantMap();
    }
    return QJsonDocument::fromJson(process.readAllStandardOutput()).toVariant().toMap();
}

} // namespace

QString TaroMediaFixtures::makeClip(const QString &fileName, const QStringList &arguments)
{
    const QString path = mediaFolder() + QLatin1Char('/') + fileName;
    // The name alone decides reuse; the arguments are not compared, so a different clip needs a
    // different name.
    if (QFileInfo::exists(path))
        return path;
    QProcess process;
    process.start(QStringLiteral("ffmpeg"),
        QStringList { QStringLiteral("-y"), QStringLiteral("-hide_banner"),
            QStringLiteral("-loglevel"), QStringLiteral("error") }
            + arguments + QStringList { path });
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        qWarning("ffmpeg failed for %s: %s", qPrintable(fileName),
            process.readAllStandardError().constData());
        // ffmpeg may have left a partial file, which the existence check above would hand out as a
        // finished clip next time.
        QFile::remove(path);
        return QString();
    }
    return path;
}

QString TaroMediaFixtures::videoAudioClip(const QString &suffix)
{
    // Both sources run for 2 s, which makes 2 x 25 = 50 pictures.
    return makeClip(QStringLiteral("video-audio.") + suffix,
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest" });
}

QVariantMap TaroMediaFixtures::probe(const QString &path)
{
    return runProbe({ "-show_format", "-show_streams", path });
}

QVariantMap TaroMediaFixtures::probeData(const QByteArray &data, const QString &suffix)
{
    QTemporaryFile file(mediaFolder() + QStringLiteral("/probe-XXXXXX.") + suffix);
    // ffprobe opens the file by name, so the bytes must have left this object's buffer first. The
    // file is deleted when it goes out of scope, after the probe has returned.
    if (!file.open() || file.write(data) != data.size() || !file.flush())
        return QVariantMap();
    return probe(file.fileName());
}

QVariantList TaroMediaFixtures::probePackets(const QString &path, const QString &streams)
{
    return runProbe({ "-select_streams", streams, "-show_packets", path })
        .value(QStringLiteral("packets"))
        .toList();
}

QVariantList TaroMediaFixtures::probeFrames(const QString &path, const QString &streams)
{
    return runProbe({ "-select_streams", streams, "-show_frames", path })
        .value(QStringLiteral("frames"))
        .toList();
}

TaroMediaFixtures::ToolRun TaroMediaFixtures::runTool(
    const QString &program, const QStringList &arguments, int timeoutMs)
{
    ToolRun run;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return run;
    QDeadlineTimer deadline(timeoutMs);
    // The events served here may deliver the end of the process, after which waitForFinished
    // answers false for ever: ask for the state instead.
    while (process.state() != QProcess::NotRunning && !process.waitForFinished(20)) {
        QCoreApplication::processEvents();
        if (deadline.hasExpired()) {
            // Past the deadline the process is killed and waited for, and run goes back untouched:
            // exit code -1 and no output.
            process.kill();
            process.waitForFinished();
            return run;
        }
    }
    // exitCode() is only valid after a normal exit, so a crash is reported as -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QVariantList TaroMediaFixtures::probeStreams(const QVariantMap &probe, const QString &kind)
{
    QVariantList result;
    for (const QVariant &stream : probe.value(QStringLiteral("streams")).toList()) {
        if (stream.toMap().value(QStringLiteral("codec_type")).toString() == kind)
            result << stream;
    }
    return result;
}
