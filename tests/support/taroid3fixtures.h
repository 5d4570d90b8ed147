#ifndef TAROID3FIXTURES_H
#define TAROID3FIXTURES_H

#include <QByteArray>
#include <QtGlobal>

// ID3v2 tags whose compressed frames inflate far past their size, made at test time with zlib.
namespace TaroId3Fixtures {

// zlib data that inflates to `prefix` followed by `fill` bytes, `total` bytes in all. Made
// without holding them: 1 MiB of fill is deflated once, on its own, and its blocks repeated,
// so 256 MiB take about 260 KB and a moment.
QByteArray zlibRun(const QByteArray &prefix, qint64 total, char fill = 'A');

// A 32-bit number, most significant byte first.
QByteArray be32(quint32 value);

// A 28-bit number as four 7-bit bytes.
QByteArray synchsafe(quint32 value);

// Inserts a 0x00 after every 0xFF that is followed by 0x00 or a byte of 0xE0 or more.
QByteArray unsynchronise(const QByteArray &data);

// A compressed frame as taggers write it. ID3v2.3: format flag 0x80 and the inflated size in
// 4 bytes in front of the zlib data. ID3v2.4: flags 0x08 (compressed) and 0x01 (data length
// indicator) with the size synchsafe, and with `unsynchronised` the body unsynchronised and
// flag 0x02 (2.3 only knows a whole unsynchronised tag). `announced` is the inflated size the
// frame claims.
QByteArray compressedFrame(int version, const QByteArray &id, const QByteArray &zlib,
    quint32 announced, bool unsynchronised = false);

// A compressed frame flagged the 2.4 way (0x08 compressed, 0x01 data length indicator) in a tag
// of either version, its size as the version writes it, with `announced` as a plain 32-bit
// number: FFmpeg reads those flags and that number so in 2.3 and 2.4 tags alike.
QByteArray frameFlaggedAs24(
    int version, const QByteArray &id, const QByteArray &zlib, quint32 announced);

// An uncompressed text frame of 8-bit text.
QByteArray textFrame(int version, const QByteArray &id, const QByteArray &text);

// An ID3v2 tag header around the frames.
QByteArray tag(int version, const QByteArray &frames, uchar flags = 0);

// The attack: 8 frames (TIT2, TPE1, TALB, TCON, TYER, TRCK, COMM, APIC) that inflate to
// `inflated` bytes each, in a tag of about 2.1 MB for 256 MiB.
QByteArray bombFrames(int version, qint64 inflated, bool unsynchronised = false);
// The same frames made with frameFlaggedAs24.
QByteArray bombFramesFlaggedAs24(int version, qint64 inflated);

} // namespace TaroId3Fixtures

#endif // TAROID3FIXTURES_H
