#ifndef TAROLONGWAIT_H
#define TAROLONGWAIT_H

// A wait of this thread for others' work (its turn at something shared, a child process's
// verdict) that may last long. While it lasts, the thread's host, a server pool that set itself
// for the work it handed this thread, counts the thread as free and may serve others beside it;
// the thread takes its place back when the wait ends, whatever the pool holds then. Waits nest:
// only the outermost one lends. One thread.
class TaroLongWait
{
public:
    class Host
    {
    public:
        virtual ~Host();
        // Called on the waiting thread, in pairs.
        virtual void lendThread() = 0;
        virtual void reclaimThread() = 0;
    };

    // The host of this thread's long waits for the time of one piece of work.
    class HostScope
    {
    public:
        explicit HostScope(Host *host);
        ~HostScope();
        HostScope(const HostScope &) = delete;
        HostScope &operator=(const HostScope &) = delete;

    private:
        Host *const m_outerHost;
        const int m_outerDepth;
    };

    TaroLongWait();
    ~TaroLongWait();
    TaroLongWait(const TaroLongWait &) = delete;
    TaroLongWait &operator=(const TaroLongWait &) = delete;

private:
    Host *m_lentTo = nullptr;
};

#endif // TAROLONGWAIT_H
