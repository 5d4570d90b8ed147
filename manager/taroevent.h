#ifndef TAROEVENT_H
#define TAROEVENT_H

#include <QEvent>
#include <QMap>
#include <QString>
#include <QVariant>

// The manager's posted-work event: the log view posts one to itself after each change of its
// lines. Only the type is looked at: every event posted has code 0 and an empty map.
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
