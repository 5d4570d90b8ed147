#ifndef TAROMEDIAFIXTURES_H
#define TAROMEDIAFIXTURES_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

// Tiny media made at test time with the ffmpeg tool, and ffprobe's view of media.
namespace TaroMediaFixtures {

// Runs `ffmpeg -y <arguments> <folder>/<fileName>` once per process and file name (later calls
// reuse the file); the clip lives in the test's temporary data root. Empty on failure.
QString makeClip(const QString &fileName, const QStringList &arguments);

// Common clips: 2 s 160x120 testsrc2 at 25 fps as H.264 with 1 s of AAC sine, in the container
// the suffix names ("mp4", "mkv", "ts").
QString videoAudioClip(const QString &suffix);

// ffprobe -show_format -show_streams of a file as a JSON tree ("format", "streams").
QVariantMap probe(const QString &path);
// The same for bytes, written to a temporary file first.
QVariantMap probeData(const QByteArray &data, const QString &suffix);
// ffprobe -show_packets (or -show_frames) of one stream selector such as "v:0".
QVariantList probePackets(const QString &path, const QString &streams);
QVariantList probeFrames(const QString &path, const QString &streams);

// A tool's exit code (-1 when it did not start, crashed or outran its time) and its output.
struct ToolRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a tool (curl, ffmpeg, ffprobe) while this thread keeps serving events, as a server
// under test on this thread must.
ToolRun runTool(const QString &program, const QStringList &arguments, int timeoutMs = 240000);

// The streams of a probe of one kind ("video", "audio", "subtitle", "attachment").
QVariantList probeStreams(const QVariantMap &probe, const QString &kind);

} // namespace TaroMediaFixtures

#endif // TAROMEDIAFIXTURES_H
