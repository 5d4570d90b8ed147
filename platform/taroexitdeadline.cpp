#include "platform/taroexitdeadline.h"

#include "core/tarologger.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

const QByteArray kTag("sys");
// Without a wake-up descriptor (no descriptor left), how often the waiting threads look
// whether the deadline was disarmed.
const int kDisarmLook = 10;
// The threads of the deadline itself, which a forced end does not count as left behind.
const int kOwnThreads = 2;
// /proc/self/status is about 1.5 KiB; its thread count comes in the first half.
const int kStatusBytes = 4096;
const char kThreadsField[] = "\nThreads:";

// Appends `value` in decimal; no allocation, no locale.
void appendNumber(char *out, int size, int *at, qint64 value)
{
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    quint64 rest = negative ? quint64(0) - quint64(value) : quint64(value);
    do {
        digits[count++] = char('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    if (negative && *at < size)
        out[(*at)++] = '-';
    while (count > 0 && *at < size)
        out[(*at)++] = digits[--count];
}

// Writes all of `data` unless the descriptor fails.
void writeAll(int fd, const char *data, int size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        size -= int(written);
    }
}

} // namespace

TaroExitDeadline::TaroExitDeadline(
    const QDeadlineTimer &deadline, int exitCode, const LastWords &lastWords)
    : m_deadline(deadline)
    , m_text(lastWords.text)
    , m_since(lastWords.since)
    , m_removals(lastWords.removals)
    , m_exitCode(exitCode)
{
    // A copy of its own: the owner may close or replace its descriptor before the end.
    if (lastWords.fd >= 0) {
        m_wordsFd = ::fcntl(lastWords.fd, F_DUPFD_CLOEXEC, 0);
        if (m_wordsFd < 0)
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("a forced end will say nothing : can't copy descriptor %1 : %2")
                    .arg(lastWords.fd)
                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0)
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("the exit deadline looks every %1 ms whether it is disarmed : %2")
                .arg(kDisarmLook)
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
    QDeadlineTimer wordsDue = m_deadline;
    wordsDue -= kLastWordsTime;
    m_words = std::thread([this, wordsDue] {
        // An owner that ends the process itself says its words on its own thread, and one that
        // disarms meanwhile waits for this thread.
        int armed = Armed;
        if (waitUntil(wordsDue) && m_state.compare_exchange_strong(armed, Ending))
            end();
    });
    m_backstop = std::thread([this] {
        if (waitUntil(m_deadline))
            ::_exit(m_exitCode.load());
    });
}

TaroExitDeadline::~TaroExitDeadline()
{
    int armed = Armed;
    if (!m_state.compare_exchange_strong(armed, Disarmed)) {
        // The end began on another thread, or the process is to end by the deadline: it, or
        // the deadline, ends the process.
        for (;;)
            ::pause();
    }
    if (m_wake >= 0) {
        const quint64 one = 1;
        if (::write(m_wake, &one, sizeof(one)) < 0)
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("can't wake the exit deadline : %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    m_words.join();
    m_backstop.join();
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_wordsFd >= 0)
        ::close(m_wordsFd);
}

QDeadlineTimer TaroExitDeadline::deadline() const
{
    return m_deadline;
}

void TaroExitDeadline::setExitCode(int exitCode)
{
    m_exitCode.store(exitCode);
}

void TaroExitDeadline::endProcess()
{
    int armed = Armed;
    if (!m_state.compare_exchange_strong(armed, Ending)) {
        // The first caller ends the process; should its words block, the deadline does.
        for (;;)
            ::pause();
    }
    end();
}

void TaroExitDeadline::leaveToExit(std::unique_ptr<TaroExitDeadline> deadline)
{
    if (!deadline)
        return;
    int armed = Armed;
    deadline->m_state.compare_exchange_strong(armed, Leaving);
    // Never destroyed, and still reachable: its threads run until the process ends.
    static auto *const kept = new std::vector<std::unique_ptr<TaroExitDeadline>>();
    static std::mutex keeping;
    std::lock_guard<std::mutex> lock(keeping);
    kept->push_back(std::move(deadline));
}

void TaroExitDeadline::end()
{
    sayLastWords();
    ::_exit(m_exitCode.load());
}

int TaroExitDeadline::otherThreadCount()
{
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char status[kStatusBytes];
    int size = 0;
    while (size < kStatusBytes - 1) {
        const ssize_t got = ::read(fd, status + size, size_t(kStatusBytes - 1 - size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += int(got);
    }
    ::close(fd);
    status[size] = '\0';
    const char *field = std::strstr(status, kThreadsField);
    if (!field)
        return -1;
    const char *digit = field + sizeof(kThreadsField) - 1;
    while (*digit == ' ' || *digit == '\t')
        ++digit;
    if (*digit < '0' || *digit > '9')
        return -1;
    int count = 0;
    for (; *digit >= '0' && *digit <= '9'; ++digit)
        count = count * 10 + (*digit - '0');
    return count - 1;
}

qint64 TaroExitDeadline::residentBytes()
{
    // "size resident shared ...", in pages.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char statm[128];
    ssize_t got;
    do {
        got = ::read(fd, statm, sizeof statm - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0)
        return -1;
    statm[got] = '\0';
    const char *at = std::strchr(statm, ' ');
    if (!at || at[1] < '0' || at[1] > '9')
        return -1;
    qint64 pages = 0;
    for (++at; *at >= '0' && *at <= '9'; ++at)
        pages = pages * 10 + (*at - '0');
    return pages * ::sysconf(_SC_PAGESIZE);
}

bool TaroExitDeadline::waitUntil(const QDeadlineTimer &at) const
{
    for (;;) {
        if (m_state.load() == Disarmed)
            return false;
        const qint64 left = at.remainingTimeNSecs();
        if (left == 0)
            return true;
        // Rounded up, so that the deadline has passed when the wait ends.
        int timeout = left < 0 ? -1 : int(std::min<qint64>((left + 999999) / 1000000, INT_MAX));
        if (m_wake < 0)
            timeout = timeout < 0 ? kDisarmLook : std::min(timeout, kDisarmLook);
        pollfd wake = { m_wake, POLLIN, 0 };
        ::poll(&wake, 1, timeout);
    }
}

void TaroExitDeadline::sayLastWords() const
{
    // Iterating a const list neither copies nor allocates.
    for (const QByteArray &path : m_removals)
        ::unlink(path.constData());
    if (m_wordsFd < 0 || m_text.isEmpty())
        return;
    const qint64 took
        = (QDeadlineTimer::current().deadlineNSecs() - m_since.deadlineNSecs()) / 1000000;
    const int others = otherThreadCount();
    char words[kMaxWords];
    int size = 0;
    const char *text = m_text.constData();
    const int length = m_text.size();
    for (int i = 0; i < length && size < kMaxWords; ++i) {
        const bool field = text[i] == '%' && i + 1 < length;
        if (field && text[i + 1] == '1') {
            appendNumber(words, kMaxWords, &size, took);
            ++i;
        } else if (field && text[i + 1] == '2') {
            // Besides the main thread and the deadline's own: the caller is one of those three,
            // and not counted in `others`.
            if (others < 0)
                words[size++] = '?';
            else
                appendNumber(words, kMaxWords, &size, std::max(0, others - kOwnThreads));
            ++i;
        } else {
            words[size++] = text[i];
        }
    }
    writeAll(m_wordsFd, words, size);
}
