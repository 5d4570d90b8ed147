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

QStringList TaroAvSubtitleTrack::availableLanguages(const QString &mediaFile)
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

TaroAvSubtitleTrack::~TaroAvSubtitleTrack() = default;

void TaroAvSubtitleTrack::setEncoding(const QString &) { }

void TaroAvSubtitleTrack::setLanguage(const QString &) { }

void TaroAvSubtitleTrack::setVideoGeometry(int, int, double, double) { }

bool TaroAvSubtitleTrack::setFormat(const QString &)
{
    return false;
}

bool TaroAvSubtitleTrack::addAttachment(const QByteArray &, const QString &, const QString &)
{
    return false;
}

bool TaroAvSubtitleTrack::loadHeader(const QByteArray &)
{
    return false;
}

void TaroAvSubtitleTrack::addDecoded(const AVSubtitle *, const TaroAvCodec *) { }

void TaroAvSubtitleTrack::addText(double, double, const QByteArray &) { }
