/*
 * Collects log lines from any thread and paints the part that fits the widget. Writers change
 * m_lines under m_lock and post an event; on the GUI thread the first such event starts a timer,
 * and when it fires scrollTo copies one page of lines into m_visible. Painting and tooltips read
 * only that copy and so need no lock. m_first and m_atEnd decide whether the view follows new
 * lines or stays where the user scrolled. The lock is not recursive, so code holding it must not
 * call anything that logs here.
 */
#include "manager/tarologwidget.h"

#include "core/taroevent.h"
#include "core/tarologrecord.h"

#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolTip>
#include <QWheelEvent>

namespace {
const char kUiTag[] = "ui";
// paintEvent draws a line across the view for this tag in place of the message, so the dashes are
// not painted.
const char kSeparatorTag[] = "---";
const int kSeparatorLength = 40;
// Larger fonts would show too few lines of the log.
const int kMaxPointSize = 10;
const int kWheelLines = 3;
const int kColumnPadding = 4;
// Twice kColumnPadding: resizeEvent adds it to a column's width, and paintEvent takes the padding
// off both sides again.
const int kColumnGap = 8;
const char kNotSaved[] = "can't save log file : %1";
// Qt warnings about the platform's lacks, not about the manager: kept out of the log.
const char *const kIgnoredWarnings[] = { "selectNameFilter", "QSystemTrayIcon",
    "nativeResourceForWindow", "Cannot create accessible" };

// The same colours as the level items of TaroLogPage; a letter not listed is painted black, like
// Info.
QColor letterColour(const QString &letter)
{
    if (letter == QLatin1String("D"))
        return Qt::darkGray;
    if (letter == QLatin1String("V"))
        return Qt::darkGreen;
    if (letter == QLatin1String("W"))
        return Qt::magenta;
    if (letter == QLatin1String("E"))
        return Qt::red;
    return Qt::black;
}

// The painted form: up to the first NUL, empty fields kept.
QStringList paintFields(const QByteArray &line)
{
    const int nul = line.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? line : line.left(nul)).split(QLatin1Char('\t'));
}
} // namespace

TaroLogWidget::TaroLogWidget(QScrollBar *scroll, QWidget *parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
    , m_scroll(scroll)
{
    // A font sized in pixels reports a point size of -1 and is left as it is.
    QFont font = QApplication::font();
    if (font.pointSize() > kMaxPointSize)
        font.setPointSize(kMaxPointSize);
    setFont(font);
    setActiveLogger(this);
    qInstallMessageHandler(&TaroLogWidget::messageHandler);
}

TaroLogWidget::~TaroLogWidget()
{
    // Waits for calls still logging here, which take m_lock: not under it.
    resetActiveLogger(this);
    {
        QWriteLocker locker(&m_lock);
        qInstallMessageHandler(nullptr);
    }
    m_repaintTimer.stop();
}

void TaroLogWidget::log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message)
{
    // Read without the lock, so that messages below the level cost their threads next to nothing.
    if (level < m_minLevel.loadRelaxed())
        return;
    {
        QWriteLocker locker(&m_lock);
        // The 3051st line cuts the list to 3000, so the next 50 lines need no cut.
        if (TaroLogRecord::append(m_lines, level, tag, message) && m_lines.size() > kMaxLines)
            cutTo(kKeptLines);
    }
    QCoreApplication::postEvent(this, new TaroEvent());
}

// Adds the daemon's records as they are, without looking at m_minLevel. Room is made first: 3000
// held and 100 given cuts to 2900, which ends at 3000.
void TaroLogWidget::appendRecords(const QList<QByteArray> &records)
{
    {
        QWriteLocker locker(&m_lock);
        const int held = m_lines.size();
        const int given = records.size();
        int skip = 0;
        if (held + given > kMaxLines) {
            const int drop = held + given - kKeptLines;
            if (drop < held) {
                cutTo(held - drop);
            } else {
                cutTo(0);
                // The batch alone fills the log, so only its last kKeptLines go in: of 3500
                // records the first 500 are skipped.
                skip = given - kKeptLines;
            }
        }
        for (int i = skip; i < given; ++i)
            m_lines << records.at(i);
    }
    QCoreApplication::postEvent(this, new TaroEvent());
}

// Under the write lock. A scrolled-up view moves its first line with its lines, so they stay on
// screen; a view at the end stays there.
void TaroLogWidget::cutTo(int count)
{
    const int removed = m_lines.size() - count;
    if (removed <= 0)
        return;
    m_lines.erase(m_lines.begin(), m_lines.begin() + removed);
    // When 51 lines are cut, a first line of 100 becomes 49 and one of 30 becomes 0. A view at the
    // end needs no change here, as scrollTo works out its place anew.
    if (!m_atEnd)
        m_first = qMax(m_first - removed, 0);
}

void TaroLogWidget::addSeparator()
{
    bool empty;
    {
        QReadLocker locker(&m_lock);
        empty = m_lines.isEmpty();
    }
    // The read lock must be released by now, since log takes the write lock. Like other lines, the
    // separator is dropped when the minimum level is above Info.
    if (!empty)
        log(kSeparatorTag, TaroLogInfo, QByteArray(kSeparatorLength, '-'));
}

void TaroLogWidget::setMinLevel(int level)
{
    // Applies to later log calls only; lines already held stay.
    m_minLevel.storeRelaxed(level);
}

void TaroLogWidget::clear()
{
    {
        QWriteLocker locker(&m_lock);
        m_first = 0;
        // An emptied view follows new lines again, even if it was scrolled up before.
        m_atEnd = true;
        m_lines.clear();
        m_visible.clear();
    }
    if (m_scroll)
        m_scroll->setMaximum(0);
    update();
}

// Shows the page starting at line `first`; a negative value keeps the place, or follows the end if
// the view was there. With 100 lines and 20 to a page the last start is 80: asking for 90 gives 80
// and follows the end, asking for 50 stays at 50.
void TaroLogWidget::scrollTo(int first)
{
    int held;
    int shown;
    m_visible.clear();
    {
        // Writers change the first line when they cut: the write lock keeps it consistent.
        QWriteLocker locker(&m_lock);
        if (first >= 0)
            m_first = first;
        else if (m_atEnd || (m_scroll && m_first >= m_scroll->maximum()))
            m_first = -1;
        held = m_lines.size();
        const int last = qMax(held - m_pageLines, 0);
        // With fewer lines than a page, held - m_pageLines is negative; the outer qMax brings the
        // start back to 0.
        m_first = m_first < 0 ? last : qMax(qMin(m_first, held - m_pageLines), 0);
        m_atEnd = m_first >= last;
        m_visible = m_lines.mid(m_first, m_pageLines);
        shown = m_first;
    }
    if (m_scroll) {
        // The maximum goes first, as the bar would limit the value to the old one. `shown` is a
        // copy because a writer may move m_first once the lock is released.
        m_scroll->setMaximum(qMax(held - m_pageLines, 0));
        m_scroll->setValue(shown);
    }
    update();
}

void TaroLogWidget::saveLogFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        taroLog(kUiTag, TaroLogError, QString::fromLatin1(kNotSaved).arg(path));
        return;
    }
    file.write("\xEF\xBB\xBF");
    // Locked only after the failure path above, whose message may come back to log and need the
    // write lock. Lines are written whole, including what follows a NUL and is not painted.
    QReadLocker locker(&m_lock);
    for (const QByteArray &line : qAsConst(m_lines)) {
        file.write(line);
        file.write("\n");
    }
}

QList<QByteArray> TaroLogWidget::lines() const
{
    QReadLocker locker(&m_lock);
    return m_lines;
}

// Runs on whichever thread Qt reports from and goes through taroLog to the active logger. The
// ignored texts match anywhere in a message, but only in warnings.
void TaroLogWidget::messageHandler(
    QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    Q_UNUSED(context)
    if (type == QtWarningMsg) {
        for (const char *ignored : kIgnoredWarnings) {
            if (text.contains(QLatin1String(ignored)))
                return;
        }
    }
    TaroLogLevel level;
    if (!TaroLogRecord::levelOfQtMessage(type, &level))
        return;
    taroLog(kUiTag, level, text);
}

bool TaroLogWidget::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip && m_lineHeight > 0) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int row = help->pos().y() / m_lineHeight;
        if (row >= 0 && row < m_visible.size()) {
            const QStringList fields = paintFields(m_visible.at(row));
            if (fields.size() >= 4) {
                QString tip = fields.at(1) + QLatin1Char(' ') + fields.at(2);
                // Breaks the message at the view's width and joins the pieces with newlines, so a
                // long message does not make one very wide tooltip.
                QTextLayout layout(fields.at(3), font());
                QTextOption option;
                option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
                layout.setTextOption(option);
                layout.beginLayout();
                for (QTextLine line = layout.createLine(); line.isValid();
                     line = layout.createLine()) {
                    line.setLineWidth(width());
                    tip += QLatin1Char('\n')
                        + fields.at(3).mid(line.textStart(), line.textLength());
                }
                layout.endLayout();
                QToolTip::showText(mapToGlobal(QPoint(0, (row + 1) * m_lineHeight)), tip, this);
                return true;
            }
        }
    }
    return QWidget::event(event);
}

void TaroLogWidget::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_repaintTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    // A QBasicTimer keeps firing until stopped; stopping it lets the next posted event start a new
    // interval.
    m_repaintTimer.stop();
    event->accept();
    if (isVisible())
        scrollTo(-1);
}

void TaroLogWidget::customEvent(QEvent *event)
{
    // Not visible also covers a page behind another one: it catches up when shown.
    if (event->type() == TaroEvent::eventType() && isVisible() && !m_repaintTimer.isActive())
        m_repaintTimer.start(m_repaintMsec, this);
}

void TaroLogWidget::wheelEvent(QWheelEvent *event)
{
    const QPoint delta = event->angleDelta();
    if (delta.y() != 0 || delta.x() == 0) {
        int first;
        {
            QReadLocker locker(&m_lock);
            first = m_first;
        }
        // Kept at 0 or above because scrollTo reads a negative value as "keep the place": one line
        // from the top, 1 - 3 would be -2.
        scrollTo(qMax(first + (delta.y() > 0 ? -kWheelLines : kWheelLines), 0));
    }
    event->accept();
}

void TaroLogWidget::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), palette().window());
    if (m_visible.isEmpty())
        return;
    QRect time(0, 0, m_timeWidth, m_lineHeight);
    // Neighbouring columns share one pixel, where the dividing line runs: widths of 60 and 90 put
    // the lines at x = 59 and x = 148.
    QRect tag(m_timeWidth - 1, 0, m_tagWidth, m_lineHeight);
    QRect text(m_timeWidth + m_tagWidth - 2, 0, m_textWidth, m_lineHeight);
    painter.setPen(Qt::lightGray);
    painter.drawLine(tag.left(), 0, tag.left(), height());
    painter.drawLine(text.left(), 0, text.left(), height());
    for (QRect *column : { &time, &tag, &text })
        column->adjust(kColumnPadding, 0, -kColumnPadding, 0);

    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    QString lastLetter;
    for (const QByteArray &line : qAsConst(m_visible)) {
        const QStringList fields = paintFields(line);
        if (fields.size() < 4)
            continue;
        if (fields.at(2) != QLatin1String(kSeparatorTag)) {
            QString message = fields.at(3);
            // The fifth field is a repeat count; 3 paints as "(x3)" before the message, and a
            // count of 1 is not shown.
            if (fields.size() > 4 && fields.at(4).toInt() > 1)
                message = QStringLiteral("(x%1) %2").arg(fields.at(4), message);
            if (fields.at(0) != lastLetter) {
                lastLetter = fields.at(0);
                painter.setPen(letterColour(lastLetter));
            }
            painter.drawText(time, flags, fields.at(1));
            painter.drawText(tag, flags, fields.at(2));
            painter.drawText(text, flags, message);
        } else {
            painter.setPen(Qt::lightGray);
            const int middle = (time.top() + time.bottom()) / 2;
            painter.drawLine(0, middle, width(), middle);
            // The pen is grey now, and this value, unlike the level letters, makes the next line
            // set its colour again.
            lastLetter = QStringLiteral("-");
        }
        for (QRect *column : { &time, &tag, &text })
            column->translate(0, m_lineHeight);
    }
}

void TaroLogWidget::resizeEvent(QResizeEvent *event)
{
    const QFontMetrics metrics(font());
    m_timeWidth = metrics.horizontalAdvance(QStringLiteral("00:00:00")) + kColumnGap;
    m_tagWidth = metrics.horizontalAdvance(QStringLiteral("1234567890")) + kColumnGap;
    m_textWidth = event->size().width() - m_timeWidth - m_tagWidth;
    // At least 1, since the next line divides by it. The page is rounded down: 100 px at 18 px a
    // line gives 5 whole lines.
    m_lineHeight = qMax(metrics.lineSpacing(), 1);
    m_pageLines = event->size().height() / m_lineHeight;
    if (m_scroll)
        m_scroll->setPageStep(m_pageLines);
}

// Lines that came while the view was hidden started no timer, so the page is taken afresh here.
void TaroLogWidget::showEvent(QShowEvent *event)
{
    Q_UNUSED(event)
    scrollTo(-1);
}
