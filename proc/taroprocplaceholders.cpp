#include "proc/taroprocplaceholders.h"

#include "core/tarojson.h"
#include "net/taronetresponse.h"

#include <QVariantMap>

namespace {

const char kHttpProtocol[] = "HTTP";
const char kJsonType[] = "application/json";
const char kErrorKey[] = "error";

} // namespace

const char TaroProcCommand::kUnsupportedError[] = "err.action";

TaroProcCommand::TaroProcCommand(const QRegularExpression &pattern)
    : TaroNetHandler(QString::fromLatin1(kHttpProtocol), pattern)
{
}

void TaroProcCommand::handleRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    QVariantMap reply;
    reply.insert(QString::fromLatin1(kErrorKey), QString::fromLatin1(kUnsupportedError));
    sendContent(request, response, TaroJson::toJson(reply), QString::fromLatin1(kJsonType), true);
}

TaroProcHello::TaroProcHello(const QRegularExpression &pattern, TaroUserRegistry *users)
    : TaroProcCommand(pattern)
    , m_users(users)
{
}

TaroProcAuth::TaroProcAuth(const QRegularExpression &pattern, TaroUserRegistry *users)
    : TaroProcCommand(pattern)
    , m_users(users)
{
}

TaroProcLibraryCommand::TaroProcLibraryCommand(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcCommand(pattern)
    , m_files(files)
    , m_metadata(metadata)
{
}

TaroProcList::TaroProcList(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

TaroProcSearch::TaroProcSearch(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

TaroProcInfo::TaroProcInfo(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

TaroProcVideo::TaroProcVideo(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

TaroProcAudio::TaroProcAudio(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

TaroProcImage::TaroProcImage(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

TaroProcPlay::TaroProcPlay(const QRegularExpression &pattern,
    const QSharedPointer<TaroProcVideo> &video, const QSharedPointer<TaroProcAudio> &audio,
    const QSharedPointer<TaroProcImage> &image)
    : TaroProcCommand(pattern)
    , m_video(video)
    , m_audio(audio)
    , m_image(image)
{
}
