#include "subtitle/tarosubtitleformats.h"

#include "subtitle/tarosubtitleass.h"
#include "subtitle/tarosubtitleformataqtitle.h"
#include "subtitle/tarosubtitleformatjacosub.h"
#include "subtitle/tarosubtitleformatmicrodvd.h"
#include "subtitle/tarosubtitleformatmpl2.h"
#include "subtitle/tarosubtitleformatmpsub.h"
#include "subtitle/tarosubtitleformatpjs.h"
#include "subtitle/tarosubtitleformatsubrip.h"
#include "subtitle/tarosubtitleformatsubrip09.h"
#include "subtitle/tarosubtitleformatsubviewer.h"
#include "subtitle/tarosubtitleformatvplayer.h"
#include "subtitle/tarosubtitlevobsub.h"

namespace {

template <typename Format> bool named(const QString &name)
{
    return name == QLatin1String(Format::kName);
}

} // namespace

std::unique_ptr<TaroSubtitleFormat> createSubtitleFormat(
    const QString &name, TaroSubtitleTrack *track)
{
    if (named<TaroSubtitleFormatSubRip>(name))
        return std::make_unique<TaroSubtitleFormatSubRip>(track);
    if (named<TaroSubtitleFormatSubRip09>(name))
        return std::make_unique<TaroSubtitleFormatSubRip09>(track);
    if (named<TaroSubtitleFormatMicroDVD>(name))
        return std::make_unique<TaroSubtitleFormatMicroDVD>(track);
    if (named<TaroSubtitleFormatMPL2>(name))
        return std::make_unique<TaroSubtitleFormatMPL2>(track);
    if (named<TaroSubtitleFormatSubViewer>(name))
        return std::make_unique<TaroSubtitleFormatSubViewer>(track);
    if (named<TaroSubtitleFormatJacoSub>(name))
        return std::make_unique<TaroSubtitleFormatJacoSub>(track);
    if (named<TaroSubtitleFormatVPlayer>(name))
        return std::make_unique<TaroSubtitleFormatVPlayer>(track);
    if (named<TaroSubtitleFormatPJS>(name))
        return std::make_unique<TaroSubtitleFormatPJS>(track);
    if (named<TaroSubtitleFormatMPSub>(name))
        return std::make_unique<TaroSubtitleFormatMPSub>(track);
    if (named<TaroSubtitleFormatAQTitle>(name))
        return std::make_unique<TaroSubtitleFormatAQTitle>(track);
    if (named<TaroSubtitleASS>(name))
        return std::make_unique<TaroSubtitleASS>(track);
    if (named<TaroSubtitleVobSub>(name))
        return std::make_unique<TaroSubtitleVobSub>(track);
    return nullptr;
}
