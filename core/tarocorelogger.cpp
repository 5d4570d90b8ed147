#include "core/tarocorelogger.h"

#include "core/tarologrecord.h"
#include "core/tarosettings.h"

#include <QSaveFile>

#include <algorithm>
#include <limits>

namespace {

const QByteArray kTag("sys");
const char kSaveFailed[] = "can't save log file : %1";
// Qt prints this in every process without a GUI session; it says nothing about the daemon.
const char kPixmapNoise[] = "QPixmap: Cannot create a QPixmap when no GUI is being used";

} // namespace

TaroCoreLogger::TaroCoreLogger()
{
    // Active before the settings are read, so a failure while making the data folder is kept.
    setActiveLogger(this);
    qInstallMessageHandler(routeQtMessage);
}

TaroCoreLogger::~TaroCoreLogger()
{
    // Waits for calls still logging here, which take m_lock: not under it.
    resetActiveLogger(this);
    QWriteLocker lock(&m_lock);
    qInstallMessageHandler(nullptr);
}

void TaroCoreLogger::log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message)
{
    if (level < m_level.load(std::memory_order_relaxed))
        return;

    if (m_echo && level >= TaroLogWarning) {
        QByteArray text = message;
        text.replace('\t', ' ');
        const QByteArray line = TaroLogRecord::levelLetter(level) + ' ' + tag + ": " + text + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), m_echo);
        std::fflush(m_echo);
    }

    QWriteLocker lock(&m_lock);
    if (!TaroLogRecord::append(m_records, level, tag, message))
        return;
    if (m_records.size() > kCapacity) {
        m_records.erase(m_records.begin(), m_records.begin() + kTrimCount);
        m_top += kTrimCount;
    }
}

unsigned int TaroCoreLogger::logInfo(int *rows) const
{
    QReadLocker lock(&m_lock);
    if (rows)
        *rows = m_records.size();
    return m_top;
}

unsigned int TaroCoreLogger::readLines(unsigned int index, int rows, QList<QByteArray> &out) const
{
    QReadLocker lock(&m_lock);
    const qint64 count = m_records.size();
    qint64 start = 0;
    qint64 wanted = 0;
    if (rows < 0) {
        wanted = count;
    } else if (index < m_top) {
        // The records up to `index` were dropped; they count against the request.
        wanted = qint64(rows) - qint64(m_top - index);
    } else {
        const unsigned int offset = index - m_top;
        if (offset >= 0x80000000u)
            return m_top;
        start = offset;
        wanted = rows;
    }
    if (start >= count)
        return m_top + static_cast<unsigned int>(count);
    wanted = std::min(wanted, count - start);
    if (wanted <= 0)
        return m_top + static_cast<unsigned int>(start);
    out = m_records.mid(static_cast<int>(start), static_cast<int>(wanted));
    return m_top + static_cast<unsigned int>(start + wanted);
}

int TaroCoreLogger::level() const
{
    return m_level.load(std::memory_order_relaxed);
}

void TaroCoreLogger::setLevel(int level)
{
    m_level.store(level, std::memory_order_relaxed);
    if (m_levelFollower)
        m_levelFollower(level);
}

void TaroCoreLogger::setEcho(FILE *stream)
{
    m_echo = stream;
}

void TaroCoreLogger::setLevelFollower(const std::function<void(int level)> &follower)
{
    m_levelFollower = follower;
}

void TaroCoreLogger::adoptLines(TaroCoreLogger *other)
{
    if (!other || other == this)
        return;
    QList<QByteArray> adopted;
    other->readLines(0, -1, adopted);
    if (adopted.isEmpty())
        return;
    // The two locks are never held together: the other logger's was released above.
    QWriteLocker lock(&m_lock);
    adopted.append(m_records);
    m_records.swap(adopted);
}

bool TaroCoreLogger::saveToFile(const QString &path) const
{
    // Written aside and moved over the old file, so a failed save leaves the old one whole.
    QSaveFile file(path);
    bool saved = file.open(QIODevice::WriteOnly | QIODevice::Text);
    if (saved) {
        file.write("\xEF\xBB\xBF", 3);
        {
            QReadLocker lock(&m_lock);
            for (const QByteArray &record : m_records) {
                file.write(record);
                file.write("\n", 1);
            }
        }
        saved = file.commit();
    }
    if (!saved)
        taroLog(kTag, TaroLogError, QString::fromLatin1(kSaveFailed).arg(path));
    return saved;
}

void TaroCoreLogger::clear()
{
    QWriteLocker lock(&m_lock);
    m_records.clear();
    m_top = 0;
}

void routeQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    Q_UNUSED(context)
    if (type == QtWarningMsg && text == QLatin1String(kPixmapNoise))
        return;
    TaroLogLevel level;
    if (!TaroLogRecord::levelOfQtMessage(type, &level))
        return;
    taroLog(kTag, level, text);
}
