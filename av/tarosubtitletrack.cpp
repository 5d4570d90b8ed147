#include "av/tarosubtitletrack.h"

#include "av/taroavlanguages.h"

#include <QDir>
#include <QFileInfo>

namespace {

const char kSidecarExtensions[] = "utf|utf8|utf-8|sub|srt|smi|sami|rt|txt|ssa|aqt|jss|js|ass";

QStringList sidecarFilters()
{
    static const QStringList filters = [] {
        QStringList list;
        for (const QString &extension : QString::fromLatin1(kSidecarExtensions).split('|'))
            list << QStringLiteral("*.") + extension;
        return list;
    }();
    return filters;
}

} // namespace

QStringList TaroSubtitleTrack::availableLanguages(const QString &mediaFile)
{
    const QFileInfo media(mediaFile);
    const QString base = media.completeBaseName();
    QDir folder = media.dir();
    folder.setNameFilters(sidecarFilters());
    folder.setFilter(QDir::Files | QDir::Readable);
    folder.setSorting(QDir::NoSort);
    QStringList labels;
    for (const QFileInfo &file : folder.entryInfoList()) {
        if (!file.fileName().startsWith(base))
            continue;
        const QString name = file.completeBaseName();
        if (name.size() == base.size()) {
            // Files without a tag are listed by extension until their contents can be read.
            labels << QStringLiteral(".") + file.suffix().toLower();
            continue;
        }
        const QChar separator = name.at(base.size());
        if (separator != '-' && separator != '.' && separator != '_')
            continue;
        const QString tag = name.mid(base.size() + 1);
        const QString label = languageCode(tag, QStringLiteral("#") + tag);
        if (!label.isEmpty())
            labels << label;
    }
    return labels;
}

TaroSubtitleTrack::~TaroSubtitleTrack() = default;

void TaroSubtitleTrack::setEncoding(const QString &) { }

void TaroSubtitleTrack::setLanguage(const QString &) { }

void TaroSubtitleTrack::setVideoGeometry(int, int, double, double) { }

bool TaroSubtitleTrack::setFormat(const QString &)
{
    return false;
}

bool TaroSubtitleTrack::addAttachment(const QByteArray &, const QString &, const QString &)
{
    return false;
}

bool TaroSubtitleTrack::loadHeader(const QByteArray &)
{
    return false;
}

void TaroSubtitleTrack::addDecoded(const AVSubtitle *, const TaroAvCodec *) { }

void TaroSubtitleTrack::addText(double, double, const QByteArray &) { }
