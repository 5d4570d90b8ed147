#ifndef TAROSUBTITLECODEC_H
#define TAROSUBTITLECODEC_H

#include "av/taroavcodec.h"

// A subtitle stream view: "srt" and "ass" for the text formats the track reads itself.
class TaroSubtitleCodec : public TaroAvCodec
{
public:
    TaroSubtitleCodec(AVStream *stream, const AVCodec *codec, bool encoder);
    QString name() const override;
};

// The stream's script header (ASS), viewing FFmpeg's memory; empty when there is none.
QByteArray subtitleHeader(const TaroAvCodec *codec);

#endif // TAROSUBTITLECODEC_H
