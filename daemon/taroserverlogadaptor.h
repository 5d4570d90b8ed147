#ifndef TAROSERVERLOGADAPTOR_H
#define TAROSERVERLOGADAPTOR_H

#include <QByteArray>
#include <QDBusAbstractAdaptor>

class TaroDaemonLogger;

// "taro.ServerLog" at "/log": the daemon's in-memory log, read by absolute record numbers.
// Runs on the main thread.
class TaroServerLogAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "taro.ServerLog")
public:
    // Separates records in getLog's bytes.
    static const char kRecordSeparator = '\x1e';

    explicit TaroServerLogAdaptor(TaroDaemonLogger *log);
    ~TaroServerLogAdaptor() override;

public Q_SLOTS:
    bool getLogInfo(uint &idx, int &rows);
    // Up to `rows` records from the absolute number `idx` (all when negative); returns the
    // number to ask for next.
    uint getLog(uint idx, int rows, QByteArray &logs);
    bool clearLog();
    int getLogLevel();
    bool setLogLevel(int level);

Q_SIGNALS:
    void logAvailable(uint top, int rows);

private:
    TaroDaemonLogger *const m_log;
};

#endif // TAROSERVERLOGADAPTOR_H
