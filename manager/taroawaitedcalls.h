#ifndef TAROAWAITEDCALLS_H
#define TAROAWAITEDCALLS_H

#include <QDBusPendingCall>
#include <QList>
#include <QPointer>

#include <functional>

// The daemon's answers an object waits for without blocking its thread: each comes to its
// callback from the event loop, the call's own time-out ending a call that gets none. Dropped,
// or with the owner gone, an answer comes to nobody. Thread of the owner only.
class TaroAwaitedCalls
{
public:
    using Done = std::function<void(const QDBusPendingCall &reply)>;

    explicit TaroAwaitedCalls(QObject *owner);
    ~TaroAwaitedCalls();
    TaroAwaitedCalls(const TaroAwaitedCalls &) = delete;
    TaroAwaitedCalls &operator=(const TaroAwaitedCalls &) = delete;

    // Calls `done` with the reply of `call` once it has come, or failed.
    void await(const QDBusPendingCall &call, Done done);
    // Forgets every answer still awaited: later ones replace them.
    void drop();
    bool isWaiting() const { return !m_waits.isEmpty(); }

private:
    QObject *m_owner;
    // A watcher for each call under way, a timer for each answer given at once.
    QList<QPointer<QObject>> m_waits;
};

#endif // TAROAWAITEDCALLS_H
