#ifndef TAROAVSTREAMKEYS_H
#define TAROAVSTREAMKEYS_H

// Keys of a stream description (a QVariantMap): what TaroAvOutput describes a copied stream with
// and builds an output stream from, and what media sessions read to choose their output. Most
// are FFmpeg's own field names.

inline constexpr char kStreamCodec[] = "codec"; // codec or encoder name, text
inline constexpr char kStreamCodecId[] = "codec_id"; // FFmpeg codec id, int
inline constexpr char kStreamCodecType[] = "codec_type"; // FFmpeg media type, int
inline constexpr char kStreamCodecTag[] = "codec_tag"; // container tag, unsigned int
inline constexpr char kStreamDisposition[] = "stream.disposition";
inline constexpr char kStreamProfile[] = "profile";
inline constexpr char kStreamLevel[] = "level";
inline constexpr char kStreamBitsPerRawSample[] = "bits_per_raw_sample";
inline constexpr char kStreamChromaLocation[] = "chroma_sample_location";
inline constexpr char kStreamBitRate[] = "bit_rate";
inline constexpr char kStreamMaxRate[] = "rc_max_rate";
inline constexpr char kStreamRcBufferSize[] = "rc_buffer_size";
inline constexpr char kStreamTimeBase[] = "time_base"; // TaroRational
inline constexpr char kStreamExtradata[] = "extradata"; // QByteArray

// Video.
inline constexpr char kStreamWidth[] = "width";
inline constexpr char kStreamHeight[] = "height";
inline constexpr char kStreamPixelFormat[] = "pix_fmt"; // FFmpeg pixel format, int
inline constexpr char kStreamHasBFrames[] = "has_b_frames";
inline constexpr char kStreamFrameRate[] = "frame_rate"; // double, NaN when unknown
inline constexpr char kStreamSampleAspectRatio[] = "sample_aspect_ratio"; // TaroRational

// Audio.
inline constexpr char kStreamChannels[] = "channels";
inline constexpr char kStreamChannelLayout[] = "channel_layout"; // FFmpeg channel mask
inline constexpr char kStreamSampleRate[] = "sample_rate";
inline constexpr char kStreamFrameSize[] = "frame_size";
inline constexpr char kStreamAudioServiceType[] = "audio_service_type";
inline constexpr char kStreamBlockAlign[] = "block_align";
inline constexpr char kStreamVbr[] = "vbr"; // bool: variable bit rate where the encoder has it

#endif // TAROAVSTREAMKEYS_H
