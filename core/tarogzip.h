#ifndef TAROGZIP_H
#define TAROGZIP_H

#include <QByteArray>

// Largest body gzipUncompress accepts: the trailer announces the size before any data is
// inflated, and a small request must not make the server allocate gigabytes.
constexpr int kGzipMaxUncompressedSize = 16 * 1024 * 1024;

// One gzip member (RFC 1952, zlib's default header) holding `size` bytes at `data`; a null
// array on failure. `level` is zlib's compression level, -1 its default.
QByteArray gzipCompress(const char *data, int size, int level = -1);
// The content of the single gzip member at `data`; a null array when the input is not one
// complete member, is corrupt, or announces more than kGzipMaxUncompressedSize bytes.
QByteArray gzipUncompress(const char *data, int size);

#endif // TAROGZIP_H
