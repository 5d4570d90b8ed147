#ifndef TAROAWAKEBACKEND_H
#define TAROAWAKEBACKEND_H

#include <QString>

// The system service that keeps the computer awake while an inhibitor is held.
class TaroAwakeBackend
{
public:
    virtual ~TaroAwakeBackend();
    // Takes an inhibitor of the kinds `what` ("sleep:idle", "idle"), replacing the one held;
    // false with the reason in `error` when it was refused or the service is unreachable.
    virtual bool inhibit(const QString &what, QString *error) = 0;
    // Drops the inhibitor held, if any; false with the reason in `error` when that failed.
    virtual bool release(QString *error) = 0;
};

#endif // TAROAWAKEBACKEND_H
