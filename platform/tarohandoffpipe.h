#ifndef TAROHANDOFFPIPE_H
#define TAROHANDOFFPIPE_H

#include <QByteArray>
#include <QString>

// A named pipe through which a process hands a short text (a file's path) to a child it started
// before it knew the text. The maker keeps the pipe open for reading and writing, so what it
// writes waits there until the child, which opens it by its name, reads it. Its folder must be
// one only this account may enter. The maker's side is used by one thread at a time.
class TaroHandoffPipe
{
public:
    // The longest text that goes whole in one write.
    static const int kMaxText;

    TaroHandoffPipe();
    // Closes the maker's end and removes the name.
    ~TaroHandoffPipe();
    TaroHandoffPipe(const TaroHandoffPipe &) = delete;
    TaroHandoffPipe &operator=(const TaroHandoffPipe &) = delete;

    // Makes the pipe at `path` and opens it; false, logged, when it can't (a full or read-only
    // folder, a name taken).
    bool create(const QString &path);
    QString path() const { return m_path; }
    // Writes `text` with its end mark in one write; false when it can't go whole (too long, a
    // NUL inside, the pipe closed).
    bool send(const QByteArray &text);
    // Nothing sent waits in the pipe any more: the child read it.
    bool isTaken() const;

    // The child's side: waits up to `timeoutMs` for the text handed through the pipe at
    // `path`; false when none came whole (the maker went, the time ran out, no such pipe).
    static bool receive(const QString &path, int timeoutMs, QByteArray *text);

private:
    QString m_path;
    int m_fd = -1;
};

#endif // TAROHANDOFFPIPE_H
