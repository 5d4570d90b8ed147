#ifndef TAROEVENT_H
#define TAROEVENT_H

#include <QEvent>
#include <QMap>
#include <QString>
#include <QVariant>

// Posted work: wakes the thread that owns the object it is posted to (a TaroHandler, the
// daemon logger, the manager's log view after each change of its lines). Only the type is
// looked at: every event posted in this system has code 0 and an empty map.
class TaroEvent : public QEvent
{
public:
    explicit TaroEvent(int code = 0, const QMap<QString, QVariant> &data = {});
    ~TaroEvent() override;

    // The one registered event type of the process, obtained once even under concurrent first use.
    static QEvent::Type eventType();

    int code() const { return m_code; }
    QMap<QString, QVariant> data() const { return m_data; }

private:
    int m_code;
    QMap<QString, QVariant> m_data;
};

#endif // TAROEVENT_H
