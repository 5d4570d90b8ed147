#ifndef TAROHANDLER_H
#define TAROHANDLER_H

#include <QBasicTimer>
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

// A timed message queue of the thread the object lives in. Any thread may post; messages and
// delayed method calls are delivered on the owner thread in the order of their due times.
// Due times are on a monotonic clock, so a change of the wall clock neither fires nor stalls them.
class TaroHandler : public QObject
{
    Q_OBJECT
public:
    struct Message
    {
        QString tag;
        qint64 due = 0; // monotonic milliseconds, see TaroHandler::now()
        int what = 0;
        QPointer<QObject> target;
        QByteArray method; // empty for a message
        int arg1 = 0;
        int arg2 = 0;
        QVariant argument;
    };

    explicit TaroHandler(QObject *parent = nullptr);
    ~TaroHandler() override;

    // Queues a message due now.
    void sendMessage(int what, int arg1 = 0, int arg2 = 0, const QVariant &argument = QVariant());
    // Queues a call of target's method `method` (a plain name or Qt's "1name()" notation) due
    // `delay` ms from now; the argument is passed as one QVariant unless it is null.
    void invokeMethodDelayed(int delay, QObject *target, const char *method,
        const QVariant &argument = QVariant(), const QString &tag = QString());

    // Called on the owner thread for each due message; the base emits messageOccured.
    virtual void handleMessage(int what, int arg1, int arg2, const QVariant &argument);

    // Milliseconds on the monotonic clock the due times are measured on.
    static qint64 now();

Q_SIGNALS:
    void messageOccured(int what, int arg1, int arg2, QVariant arg3);

protected:
    void timerEvent(QTimerEvent *event) override;
    void customEvent(QEvent *event) override;

private:
    void enqueue(Message *entry);
    void rearmLocked();

    QBasicTimer m_timer; // started and stopped on the owner thread only, under m_mutex
    QMutex m_mutex; // guards m_entries
    QList<Message *> m_entries; // owned, sorted by due time
};

#endif // TAROHANDLER_H
