// Linked into the test executables of a ThreadSanitizer build only.
//
// Debian's Qt is not built with ThreadSanitizer. Its mutexes and read-write locks wait on
// futexes inside the library, and its event queues hand events to another thread under such
// locks, so the tool never sees one thread hand a lock or an event to another and reports
// every contended access under a Qt lock, and every object first touched by a queued call, as
// a race. Our own code's calls into those functions land here first (the executable's
// definitions win over the library's, also in our classes' virtual tables), are passed on to
// Qt, and tell the tool what happened. Qt's calls inside its own library are not affected.

#include <QCoreApplication>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <QVariant>
#include <QWaitCondition>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);

namespace {

template<typename Function>
Function qtFunction(const char *symbol)
{
    void *found = dlsym(RTLD_NEXT, symbol);
    if (!found) {
        std::fprintf(stderr, "tarotsanlocks: %s not found in Qt\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

#define TARO_QT_REAL(Type, symbol)                                                                 \
    static const auto real = qtFunction<Type>(symbol)

// Stands for a job given to a thread pool: the pool thread picks it up under Qt's own lock, so
// the job's run is told what the starter did, and a wait for the pool what the job did.
class PoolRelay : public QRunnable
{
public:
    PoolRelay(QThreadPool *pool, QRunnable *job)
        : m_pool(pool)
        , m_job(job)
    {
        setAutoDelete(true);
    }

    void run() override
    {
        __tsan_acquire(this);
        const bool owned = m_job->autoDelete();
        m_job->run();
        if (owned)
            delete m_job;
        __tsan_release(m_pool);
    }

private:
    QThreadPool *const m_pool;
    QRunnable *const m_job;
};

// Stands for a functor queued to another thread's object: its captures were written by the
// poster and are read by the call, with Qt's event queue between them.
class SlotRelay : public QtPrivate::QSlotObjectBase
{
public:
    explicit SlotRelay(QtPrivate::QSlotObjectBase *slot)
        : QSlotObjectBase(&SlotRelay::impl)
        , m_slot(slot)
    {
    }

private:
    static void impl(int which, QSlotObjectBase *self, QObject *receiver, void **args, bool *ret)
    {
        auto *relay = static_cast<SlotRelay *>(self);
        switch (which) {
        case Destroy:
            relay->m_slot->destroyIfLastRef();
            delete relay;
            break;
        case Call:
            __tsan_acquire(relay);
            relay->m_slot->call(receiver, args);
            __tsan_release(receiver);
            break;
        case Compare:
            if (ret)
                *ret = false;
            break;
        default:
            break;
        }
    }

    QtPrivate::QSlotObjectBase *const m_slot;
};

} // namespace

// The uncontended paths of QBasicMutex are inline atomics on its first member, which the tool
// sees; the same address carries the hand-over of the contended paths.
void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    TARO_QT_REAL(void (*)(QBasicMutex *), "_ZN11QBasicMutex12lockInternalEv");
    real(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    TARO_QT_REAL(bool (*)(QBasicMutex *, int), "_ZN11QBasicMutex12lockInternalEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    TARO_QT_REAL(void (*)(QBasicMutex *), "_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    real(this);
}

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    TARO_QT_REAL(void (*)(QMutex *), "_ZN6QMutex4lockEv");
    real(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    TARO_QT_REAL(bool (*)(QMutex *, int), "_ZN6QMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    TARO_QT_REAL(void (*)(QMutex *), "_ZN6QMutex6unlockEv");
    __tsan_release(this);
    real(this);
}

void QReadWriteLock::lockForRead()
{
    TARO_QT_REAL(void (*)(QReadWriteLock *), "_ZN14QReadWriteLock11lockForReadEv");
    real(this);
    __tsan_acquire(this);
}

bool QReadWriteLock::tryLockForRead()
{
    TARO_QT_REAL(bool (*)(QReadWriteLock *), "_ZN14QReadWriteLock14tryLockForReadEv");
    const bool locked = real(this);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    TARO_QT_REAL(bool (*)(QReadWriteLock *, int), "_ZN14QReadWriteLock14tryLockForReadEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QReadWriteLock::lockForWrite()
{
    TARO_QT_REAL(void (*)(QReadWriteLock *), "_ZN14QReadWriteLock12lockForWriteEv");
    real(this);
    __tsan_acquire(this);
}

bool QReadWriteLock::tryLockForWrite()
{
    TARO_QT_REAL(bool (*)(QReadWriteLock *), "_ZN14QReadWriteLock15tryLockForWriteEv");
    const bool locked = real(this);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    TARO_QT_REAL(bool (*)(QReadWriteLock *, int), "_ZN14QReadWriteLock15tryLockForWriteEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QReadWriteLock::unlock()
{
    TARO_QT_REAL(void (*)(QReadWriteLock *), "_ZN14QReadWriteLock6unlockEv");
    __tsan_release(this);
    real(this);
}

// A wait gives the mutex up and takes it again inside Qt, out of the tool's sight.
bool QWaitCondition::wait(QMutex *lockedMutex, QDeadlineTimer deadline)
{
    TARO_QT_REAL(bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer),
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = real(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex *lockedMutex, unsigned long time)
{
    TARO_QT_REAL(bool (*)(QWaitCondition *, QMutex *, unsigned long),
        "_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = real(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock *lockedReadWriteLock, QDeadlineTimer deadline)
{
    TARO_QT_REAL(bool (*)(QWaitCondition *, QReadWriteLock *, QDeadlineTimer),
        "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    __tsan_release(lockedReadWriteLock);
    const bool woken = real(this, lockedReadWriteLock, deadline);
    __tsan_acquire(lockedReadWriteLock);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock *lockedReadWriteLock, unsigned long time)
{
    TARO_QT_REAL(bool (*)(QWaitCondition *, QReadWriteLock *, unsigned long),
        "_ZN14QWaitCondition4waitEP14QReadWriteLockm");
    __tsan_release(lockedReadWriteLock);
    const bool woken = real(this, lockedReadWriteLock, time);
    __tsan_acquire(lockedReadWriteLock);
    return woken;
}

// Qt's threads are detached and start and end under its own locks: the thread sees what was
// done before it started, and what it did is seen by whoever waited for it to end. Its started
// and finished signals run direct calls of ours in that thread around its run.
void QThread::start(Priority priority)
{
    TARO_QT_REAL(void (*)(QThread *, Priority), "_ZN7QThread5startENS_8PriorityE");
    static const char *const kWatched = "_taroTsanWatched";
    if (!property(kWatched).toBool()) {
        setProperty(kWatched, true);
        QObject::connect(this, &QThread::started, this, [this] { __tsan_acquire(this); },
            Qt::DirectConnection);
        QObject::connect(this, &QThread::finished, this, [this] { __tsan_release(this); },
            Qt::DirectConnection);
    }
    __tsan_release(this);
    real(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    TARO_QT_REAL(bool (*)(QThread *, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(this, deadline);
    if (ended)
        __tsan_acquire(this);
    return ended;
}

bool QThread::wait(unsigned long time)
{
    TARO_QT_REAL(bool (*)(QThread *, unsigned long), "_ZN7QThread4waitEm");
    const bool ended = real(this, time);
    if (ended)
        __tsan_acquire(this);
    return ended;
}

// A call or event queued to an object: what the poster did before is seen by whoever handles
// the object's events next.
bool QMetaObject::invokeMethod(QObject *obj, const char *member, Qt::ConnectionType type,
    QGenericReturnArgument ret, QGenericArgument val0, QGenericArgument val1,
    QGenericArgument val2, QGenericArgument val3, QGenericArgument val4, QGenericArgument val5,
    QGenericArgument val6, QGenericArgument val7, QGenericArgument val8, QGenericArgument val9)
{
    TARO_QT_REAL(bool (*)(QObject *, const char *, Qt::ConnectionType, QGenericReturnArgument,
                     QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                     QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                     QGenericArgument, QGenericArgument),
        "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument"
        "16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
    __tsan_release(obj);
    return real(obj, member, type, ret, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
}

bool QMetaObject::invokeMethodImpl(
    QObject *object, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type, void *ret)
{
    TARO_QT_REAL(bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *),
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14"
        "ConnectionTypeEPv");
    auto *relay = new SlotRelay(slot);
    __tsan_release(relay);
    __tsan_release(object);
    const bool invoked = real(object, relay, type, ret);
    // A blocking call's result and effects were made on the other side.
    if (invoked && type == Qt::BlockingQueuedConnection)
        __tsan_acquire(object);
    return invoked;
}

void QCoreApplication::postEvent(QObject *receiver, QEvent *event, int priority)
{
    TARO_QT_REAL(void (*)(QObject *, QEvent *, int), "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    __tsan_release(receiver);
    real(receiver, event, priority);
}

bool QObject::event(QEvent *event)
{
    TARO_QT_REAL(bool (*)(QObject *, QEvent *), "_ZN7QObject5eventEP6QEvent");
    __tsan_acquire(this);
    return real(this, event);
}

void QThreadPool::start(QRunnable *runnable, int priority)
{
    TARO_QT_REAL(void (*)(QThreadPool *, QRunnable *, int), "_ZN11QThreadPool5startEP9QRunnablei");
    if (!runnable)
        return real(this, runnable, priority);
    auto *relay = new PoolRelay(this, runnable);
    __tsan_release(relay);
    real(this, relay, priority);
}

bool QThreadPool::tryStart(QRunnable *runnable)
{
    TARO_QT_REAL(bool (*)(QThreadPool *, QRunnable *), "_ZN11QThreadPool8tryStartEP9QRunnable");
    if (!runnable)
        return real(this, runnable);
    auto *relay = new PoolRelay(this, runnable);
    __tsan_release(relay);
    if (real(this, relay))
        return true;
    delete relay; // the job stays the caller's
    return false;
}

bool QThreadPool::waitForDone(int msecs)
{
    TARO_QT_REAL(bool (*)(QThreadPool *, int), "_ZN11QThreadPool11waitForDoneEi");
    const bool done = real(this, msecs);
    if (done)
        __tsan_acquire(this);
    return done;
}

// An object handed to another thread, or to its own thread's event loop to be deleted there:
// whatever its owner did to it before is seen by the thread that handles its events next.
void QObject::moveToThread(QThread *thread)
{
    TARO_QT_REAL(void (*)(QObject *, QThread *), "_ZN7QObject12moveToThreadEP7QThread");
    __tsan_release(this);
    real(this, thread);
    __tsan_acquire(this);
}

void QObject::deleteLater()
{
    TARO_QT_REAL(void (*)(QObject *), "_ZN7QObject11deleteLaterEv");
    __tsan_release(this);
    real(this);
}
