#ifndef TAROCORELOGGER_H
#define TAROCORELOGGER_H

#include "core/tarologger.h"

#include <QList>
#include <QReadWriteLock>
#include <QtGlobal>

#include <cstdio>

#include <atomic>
#include <functional>

class QString;

// The in-memory log: a bounded list of TAB-joined records ("E\thh:mm:ss\ttag\tmessage[\tcount]"),
// numbered absolutely so a reader can page through it while older records are dropped.
// Any thread may log; the newest logger made becomes the active one and receives Qt's messages.
class TaroCoreLogger : public TaroLogger
{
public:
    // Records held before the oldest ones are dropped, and how many go at once.
    static constexpr int kCapacity = 10050;
    static constexpr int kTrimCount = 50;

    TaroCoreLogger();
    ~TaroCoreLogger() override;

    void log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message) override;

    // The absolute number of the oldest held record; the count of held records goes to `rows`.
    virtual unsigned int logInfo(int *rows = nullptr) const;
    // Copies up to `rows` records from the absolute number `index` (all of them when `rows` is
    // negative) into `out` and returns the absolute number after the last one copied.
    virtual unsigned int readLines(unsigned int index, int rows, QList<QByteArray> &out) const;
    virtual int level() const;
    // Records below `level` are not kept.
    virtual void setLevel(int level);
    // Called with every new level, on the caller's thread; for what follows the log's level
    // (the media engine's own log). Set it before the logger is shared.
    void setLevelFollower(const std::function<void(int level)> &follower);
    // Also writes the warnings and errors it keeps to `stream` ("W tag: message"), for a user
    // watching a console; null stops it. Set it before the logger is shared.
    void setEcho(FILE *stream);
    // Puts every record of `other` in front of this logger's own.
    virtual void adoptLines(TaroCoreLogger *other);
    // Writes the log as UTF-8 with a byte order mark, one record per line; false when the file
    // can't be opened or written.
    virtual bool saveToFile(const QString &path) const;
    virtual void clear();

private:
    Q_DISABLE_COPY(TaroCoreLogger)

    QList<QByteArray> m_records; // guarded by m_lock
    std::atomic<int> m_level { TaroLogVerbose };
    std::function<void(int level)> m_levelFollower;
    FILE *m_echo = nullptr;
    unsigned int m_top = 0; // guarded by m_lock
    mutable QReadWriteLock m_lock;
};

// Qt's message handler while a core logger lives: Qt's messages go to the active logger under
// "sys".
void routeQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &text);

#endif // TAROCORELOGGER_H
