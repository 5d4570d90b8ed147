/*
 * Keeps pending entries in one list sorted by due time and drives them with a single timer set for
 * the first. Posting from any thread goes through enqueue(), which rearms the timer directly on
 * the owner thread or posts an event that makes customEvent() do it there. timerEvent() takes the
 * due entries out under the mutex, delivers them unlocked, then rearms for what is left.
 */
#include "net/tarohandler.h"

#include "core/taroevent.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimerEvent>

#include <limits>

namespace {

QByteArray reducedMethodName(const char *method)
{
    QByteArray name(method ? method : "");
    // Qt's SLOT()/SIGNAL() notation: a code digit, the name, then the argument list.
    if (!name.isEmpty() && name.at(0) >= '0' && name.at(0) <= '9') {
        // "1refresh(QVariant)" has its parenthesis at 8, so mid(1, 7) yields "refresh", the bare
        // name invokeMethod() expects.
        const int paren = name.indexOf('(');
        if (paren > 0)
            name = name.mid(1, paren - 1);
    }
    return name;
}

} // namespace

TaroHandler::TaroHandler(QObject *parent)
    : QObject(parent)
{
}

TaroHandler::~TaroHandler()
{
    QMutexLocker lock(&m_mutex);
    m_timer.stop();
    qDeleteAll(m_entries);
    m_entries.clear();
}

qint64 TaroHandler::now()
{
    // A just started timer holds the current time, and counting from the clock's fixed reference
    // makes readings of separate timers comparable.
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

void TaroHandler::sendMessage(int what, int arg1, int arg2, const QVariant &argument)
{
    auto *entry = new Message;
    entry->what = what;
    entry->arg1 = arg1;
    entry->arg2 = arg2;
    entry->argument = argument;
    enqueue(entry);
}

void TaroHandler::invokeMethodDelayed(
    int delay, QObject *target, const char *method, const QVariant &argument, const QString &tag)
{
    auto *entry = new Message;
    entry->tag = tag;
    entry->target = target;
    entry->method = reducedMethodName(method);
    entry->argument = argument;
    entry->due = delay; // made absolute under the lock
    enqueue(entry);
}

void TaroHandler::enqueue(Message *entry)
{
    QMutexLocker lock(&m_mutex);
    // Read under the lock, so entries posted with equal delays by several threads get due times in
    // the order they are inserted.
    const qint64 current = now();
    entry->due = entry->method.isEmpty() ? current : current + entry->due;

    // After the last entry due earlier or at the same time: equal due times keep posting order.
    int index = m_entries.size();
    // With entries due at 100, 200 and 200, a new one due at 150 goes to index 1 and one due at
    // 200 to index 3.
    while (index > 0 && m_entries.at(index - 1)->due > entry->due)
        --index;
    m_entries.insert(index, entry);
    // The timer already runs for an earlier or equal due time.
    if (index != 0)
        return;

    if (QThread::currentThread() == thread())
        rearmLocked();
    else
        QCoreApplication::postEvent(this, new TaroEvent());
}

void TaroHandler::rearmLocked()
{
    if (m_entries.isEmpty()) {
        m_timer.stop();
        return;
    }
    const qint64 wait = m_entries.first()->due - now();
    // An overdue entry gives a negative wait, which becomes 0. A wait cut to the int maximum fires
    // early, finds nothing due and is armed again.
    const int interval = int(qBound<qint64>(0, wait, std::numeric_limits<int>::max()));
    m_timer.start(interval, this);
}

void TaroHandler::customEvent(QEvent *event)
{
    if (event->type() != TaroEvent::eventType())
        return;
    // The list is read afresh, so an event that arrives late or after others still sets the right
    // time.
    QMutexLocker lock(&m_mutex);
    rearmLocked();
}

void TaroHandler::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }

    QList<Message *> due;
    {
        QMutexLocker lock(&m_mutex);
        const qint64 current = now();
        // Delivery happens after the lock is released because a handler may post again, and the
        // mutex is not recursive.
        while (!m_entries.isEmpty() && m_entries.first()->due <= current)
            due.append(m_entries.takeFirst());
    }

    // A call made here may delete this object (a handler whose owner, the parent, goes away
    // in it): the rest of the due list goes with it.
    const QPointer<TaroHandler> alive(this);
    for (int i = 0; i < due.size(); ++i) {
        Message *entry = due.at(i);
        if (entry->method.isEmpty()) {
            // An entry whose target was destroyed meanwhile matches neither branch and is dropped.
            handleMessage(entry->what, entry->arg1, entry->arg2, entry->argument);
        } else if (QObject *target = entry->target.data()) {
            if (entry->argument.isNull()) {
                QMetaObject::invokeMethod(target, entry->method.constData(), Qt::AutoConnection);
            } else {
                QMetaObject::invokeMethod(target, entry->method.constData(), Qt::AutoConnection,
                    Q_ARG(QVariant, entry->argument));
            }
        }
        delete entry;
        if (!alive) {
            // These entries have left m_entries, so the destructor did not free them.
            for (int rest = i + 1; rest < due.size(); ++rest)
                delete due.at(rest);
            return;
        }
    }

    QMutexLocker lock(&m_mutex);
    // A basic timer repeats until stopped, so it needs a new interval or a stop after each round.
    rearmLocked();
}

void TaroHandler::handleMessage(int what, int arg1, int arg2, const QVariant &argument)
{
    Q_EMIT messageOccured(what, arg1, arg2, argument);
}
