#ifndef TAROHTTPAUDIOSTREAM_H
#define TAROHTTPAUDIOSTREAM_H

#include <QIODevice>

class TaroNetOutputStream;

// The write-only device between the MP3 muxer and a response whose length went out before the
// music was encoded: it holds the body to exactly that length, dropping what lies beyond and,
// on close, padding what is missing with zero bytes or an ID3v2.4 tag that players skip.
// Used by the one thread that transcodes.
class TaroHttpAudioStream : public QIODevice
{
public:
    // `target` may be set later, once the head may go out; not owned.
    TaroHttpAudioStream(qint64 announcedLength, TaroNetOutputStream *target = nullptr);
    ~TaroHttpAudioStream() override;

    void setTarget(TaroNetOutputStream *target) { m_target = target; }
    qint64 writtenCount() const { return m_written; }

    bool isSequential() const override;
    bool open(OpenMode mode) override;
    // Pads the body to its announced length (unless the client has gone), then closes the
    // response's body too.
    void close() override;

    // The bytes that fill `missing` bytes: zeros up to 39, else one ID3v2.4 tag with a footer
    // and a private frame.
    static QByteArray padding(qint64 missing);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    bool isTargetAborted() const;
    void writePadding(qint64 missing);

    qint64 m_written = 0; // every length offered while bytes still went to the target
    const qint64 m_announced;
    TaroNetOutputStream *m_target; // not owned
};

#endif // TAROHTTPAUDIOSTREAM_H
