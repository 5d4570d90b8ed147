#ifndef TAROLOGWIDGET_H
#define TAROLOGWIDGET_H

#include "core/tarologger.h"

#include <QBasicTimer>
#include <QList>
#include <QReadWriteLock>
#include <QWidget>

class QScrollBar;

// The manager's log: the view of the Log page and, while it lives, the process's active logger
// and Qt message handler. Lines come from any thread (the manager's own through log, the
// daemon's through appendRecords); painting works on a copy taken on the GUI thread.
class TaroLogWidget : public QWidget, public TaroLogger
{
public:
    // Lines kept at most; beyond it the oldest are cut back to kKeptLines in one block.
    static const int kMaxLines = 3050;
    static const int kKeptLines = 3000;
    // Repaints are coalesced to one per this interval.
    static const int kRepaintMsec = 500;

    explicit TaroLogWidget(
        QScrollBar *scroll, QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~TaroLogWidget() override;

    void log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message) override;
    void appendRecords(const QList<QByteArray> &records);
    void addSeparator();
    void setMinLevel(int level);
    void clear();
    void scrollTo(int first);
    void saveLogFile(const QString &path);

    static void messageHandler(
        QtMsgType type, const QMessageLogContext &context, const QString &text);

    // What tests look at.
    QList<QByteArray> lines() const;
    QList<QByteArray> visibleLines() const { return m_visible; }
    int firstLine() const { return m_first; }
    int pageLines() const { return m_pageLines; }
    int lineHeight() const { return m_lineHeight; }
    int minLevel() const { return m_minLevel.loadRelaxed(); }
    void setRepaintInterval(int msec) { m_repaintMsec = msec; }
    bool repaintPending() const { return m_repaintTimer.isActive(); }

protected:
    bool event(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void customEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void cutTo(int count);

    mutable QReadWriteLock m_lock;
    QList<QByteArray> m_lines; // guarded by m_lock
    // GUI thread only.
    QList<QByteArray> m_visible;
    QScrollBar *m_scroll;
    // Lowered by writers when they cut lines under a scrolled-up view: guarded by m_lock.
    int m_first = 0;
    // The view shows the last lines and keeps following them: guarded by m_lock.
    bool m_atEnd = true;
    int m_pageLines = 0;
    int m_lineHeight = 10;
    int m_timeWidth = 10;
    int m_tagWidth = 10;
    int m_textWidth = 10;
    // Read by writers on any thread; set on the GUI thread between batches.
    QAtomicInt m_minLevel = 0;
    QBasicTimer m_repaintTimer;
    int m_repaintMsec = kRepaintMsec;
};

#endif // TAROLOGWIDGET_H
