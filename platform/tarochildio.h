#ifndef TAROCHILDIO_H
#define TAROCHILDIO_H

#include <QByteArray>
#include <QStringList>

#include <vector>

#include <sys/time.h>
#include <sys/types.h>

// What starting and watching a child process takes on both of our ways to run one (a program
// per child, or a child forked by a server): descriptors kept past standard error, the
// environment as execve takes it, and the child's figures as /proc and rusage tell them.
class TaroChildIo
{
public:
    // Owns a descriptor: closed when dropped or replaced.
    class Descriptor
    {
    public:
        explicit Descriptor(int fd = -1)
            : m_fd(fd)
        {
        }
        ~Descriptor() { reset(); }
        Descriptor(const Descriptor &) = delete;
        Descriptor &operator=(const Descriptor &) = delete;
        int get() const { return m_fd; }
        // Gives the descriptor up without closing it.
        int release()
        {
            const int fd = m_fd;
            m_fd = -1;
            return fd;
        }
        void reset(int fd = -1);

    private:
        int m_fd;
    };

    // One read of a child's output; also holds the whole of its /proc status text (some
    // 1.5 KB).
    static constexpr int kReadChunk = 4096;

    // A descriptor numbered past standard error: a service may run with those closed, and the
    // child's dup2 onto them would then leave one close-on-exec.
    static int aboveStandardError(int fd);
    // A close-on-exec pipe, both ends past standard error.
    static bool makePipe(Descriptor &readEnd, Descriptor &writeEnd);
    // The environment as execve takes it: ours, with `extra` ("NAME=value") added or
    // replacing.
    static std::vector<QByteArray> environmentWith(const QStringList &extra);
    // execve's array of `strings`, null-terminated; valid while they are.
    static std::vector<char *> pointersTo(std::vector<QByteArray> &strings);
    // The high-water mark of the resident size of `pid`'s address space (VmHWM), in KiB; -1
    // when it can't be read (a zombie has no address space). Linux resets it at exec, unlike
    // the rusage figure, which keeps what the fork copied of the parent.
    static qint64 residentPeakKiB(pid_t pid);
    static qint64 milliseconds(const struct timeval &time);
    // In a child before it runs what it was made for: no core file, at most
    // `addressSpaceBytes` mapped and `cpuSeconds` of CPU (SIGXCPU, SIGKILL a second later);
    // 0 leaves a bound as it is. False, with errno, when one can't be set. Async-signal-safe.
    static bool limitSelf(qint64 addressSpaceBytes, qint64 cpuSeconds);
};

#endif // TAROCHILDIO_H
