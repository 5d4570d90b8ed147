#include "platform/taroexitdeadline.h"

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <unistd.h>

TaroExitDeadline::TaroExitDeadline(
    const QDeadlineTimer &deadline, int exitCode, LastWords lastWords)
    : m_deadline(deadline)
    , m_lastWords(std::move(lastWords))
    , m_exitCode(exitCode)
{
    m_thread = std::thread([this] { watch(); });
}

TaroExitDeadline::~TaroExitDeadline()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_disarmed = true;
    }
    m_changed.notify_all();
    // Should the deadline have passed meanwhile, its thread ends the process instead.
    m_thread.join();
}

QDeadlineTimer TaroExitDeadline::deadline() const
{
    return m_deadline;
}

void TaroExitDeadline::setExitCode(int exitCode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_exitCode = exitCode;
}

void TaroExitDeadline::endProcess()
{
    int exitCode;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The first caller ends the process; nothing else must run meanwhile.
        while (m_ending)
            m_changed.wait(lock);
        m_ending = true;
        exitCode = m_exitCode;
    }
    if (m_lastWords)
        m_lastWords();
    std::fflush(nullptr);
    ::_exit(exitCode);
}

int TaroExitDeadline::otherThreadCount()
{
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(tasks);
    return count - 1;
}

void TaroExitDeadline::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_disarmed && !m_ending) {
        const qint64 left = m_deadline.remainingTimeNSecs();
        if (left == 0)
            break;
        if (left < 0)
            m_changed.wait(lock);
        else
            m_changed.wait_for(lock, std::chrono::nanoseconds(left));
    }
    if (m_disarmed || m_ending)
        return;
    lock.unlock();
    endProcess();
}
