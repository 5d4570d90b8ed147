/*
 * Shows the daemon's log beside the manager's own and lets the user set the level, clear and save.
 * Showing the page asks the daemon for its level; the first good answer sets off a fetch of all it
 * holds, and logAvailable then brings in what is new. m_next is the shared position: refreshLog
 * measures each notification against it, and the daemon's answer moves it on. Fetches run one at a
 * time, with one request remembered meanwhile. A failed level call resets the position, so that
 * the next good answer reads everything again.
 */
#include "manager/tarologpage.h"

#include "core/tarosettings.h"
#include "manager/tarologwidget.h"
#include "taroserverloginterface.h"

#include <QComboBox>
#include <QDBusPendingReply>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {
const char kLogPath[] = "/log";
const char kDebugKey[] = "log/debug.with.love";
// Records of one getLog reply are separated by this byte.
const char kRecordSeparator = '\x1e';
const QColor kBodyColour(254, 255, 221);
} // namespace

TaroLogPage::TaroLogPage(QWidget *parent, Qt::WindowFlags f)
    : TaroPage(parent)
{
    if (f)
        setWindowFlags(f);
    // Must come first: the items below go into combo_level, and the view needs scroll and holder.
    setupUi();
    m_askSaveName = [](QWidget *page) {
        return QFileDialog::getSaveFileName(page, TaroLogPage::tr("Save Log"),
            QStringLiteral("log.txt"), TaroLogPage::tr("Text Files (*.txt)"));
    };

    // Without this setting the list starts at Verbose, which showLevel then falls back to for a
    // debug level.
    const bool debug = TaroSettings().value(QLatin1String(kDebugKey), false).toBool();
    const struct
    {
        const char *text;
        int level;
        QColor colour;
    } items[] = { { QT_TR_NOOP("Debug"), TaroLogDebug, Qt::darkGray },
        { QT_TR_NOOP("Verbose"), TaroLogVerbose, Qt::darkGreen },
        { QT_TR_NOOP("Info"), TaroLogInfo, Qt::black },
        { QT_TR_NOOP("Warning"), TaroLogWarning, Qt::magenta },
        { QT_TR_NOOP("Error"), TaroLogError, Qt::red } };
    for (const auto &item : items) {
        if (item.level == TaroLogDebug && !debug)
            continue;
        combo_level->addItem(tr(item.text), item.level);
        combo_level->setItemData(combo_level->count() - 1, QBrush(item.colour), Qt::ForegroundRole);
    }

    m_view = new TaroLogWidget(scroll);
    holder->addWidget(m_view);

    // Connected only now because adding the first item moves the combo's index from -1 to 0; an
    // earlier connection would have called changeLogLevel while m_view was still null.
    connect(combo_level, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        &TaroLogPage::changeLogLevel);
    connect(btn_clear, &QPushButton::clicked, this, &TaroLogPage::clearLog);
    connect(btn_save, &QPushButton::clicked, this, &TaroLogPage::saveLog);
    connect(scroll, &QScrollBar::actionTriggered, this, &TaroLogPage::syncLogScroll);
}

TaroLogPage::~TaroLogPage()
{
    // The view first: from here on the manager has no active logger.
    delete m_view;
    m_view = nullptr;
    m_log.reset();
}

void TaroLogPage::setupUi()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("TaroLogPage"));
    resize(500, 440);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    setLineWidth(0);
    setWindowTitle(tr("Frame"));

    auto *page = new QVBoxLayout(this);
    page->setObjectName(QStringLiteral("_4"));
    page->setSpacing(0);
    page->setContentsMargins(15, 15, 15, 0);

    body = new QFrame(this);
    body->setObjectName(QStringLiteral("body"));
    body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    body->setFrameShape(QFrame::StyledPanel);
    body->setFrameShadow(QFrame::Sunken);
    QPalette palette = body->palette();
    for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
        palette.setColor(group, QPalette::Window, kBodyColour);
    palette.setColor(QPalette::Active, QPalette::Base, Qt::white);
    palette.setColor(QPalette::Inactive, QPalette::Base, Qt::white);
    palette.setColor(QPalette::Disabled, QPalette::Base, kBodyColour);
    body->setPalette(palette);
    body->setAutoFillBackground(true);
    auto *bodyLayout = new QHBoxLayout(body);
    bodyLayout->setObjectName(QStringLiteral("_3"));
    bodyLayout->setSpacing(0);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    holder_area = new QWidget(body);
    holder_area->setObjectName(QStringLiteral("holder_area"));
    holder = new QHBoxLayout(holder_area);
    holder->setObjectName(QStringLiteral("holder"));
    holder->setSpacing(0);
    holder->setContentsMargins(0, 0, 0, 0);
    bodyLayout->addWidget(holder_area);
    scroll = new QScrollBar(Qt::Vertical, body);
    scroll->setObjectName(QStringLiteral("scroll"));
    // No scroll range until the view's scrollTo sets one from the lines it holds.
    scroll->setMaximum(0);
    bodyLayout->addWidget(scroll);
    page->addWidget(body);

    auto *bar = new QHBoxLayout();
    bar->setObjectName(QStringLiteral("_2"));
    bar->setSpacing(12);
    bar->setContentsMargins(0, 15, 0, 15);
    btn_clear = new QPushButton(this);
    btn_clear->setObjectName(QStringLiteral("btn_clear"));
    btn_clear->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    btn_clear->setFocusPolicy(Qt::NoFocus);
    bar->addWidget(btn_clear);
    btn_save = new QPushButton(this);
    btn_save->setObjectName(QStringLiteral("btn_save"));
    btn_save->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    btn_save->setFocusPolicy(Qt::NoFocus);
    bar->addWidget(btn_save);
    bar->addItem(new QSpacerItem(40, 1, QSizePolicy::Expanding, QSizePolicy::Minimum));
    label_level = new QLabel(this);
    label_level->setObjectName(QStringLiteral("label_level"));
    label_level->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    bar->addWidget(label_level);
    combo_level = new QComboBox(this);
    combo_level->setObjectName(QStringLiteral("combo_level"));
    combo_level->setFocusPolicy(Qt::NoFocus);
    combo_level->setIconSize(QSize(24, 24));
    combo_level->setFrame(true);
    bar->addWidget(combo_level);
    label_level->setBuddy(combo_level);
    page->addLayout(bar);

    btn_clear->setText(tr("Clear"));
    btn_save->setText(tr("Save As..."));
    label_level->setText(tr("Log Level"));
}

// Only the calls whose answers are awaited count; setting the level and clearing the log are sent
// without waiting.
bool TaroLogPage::waitsForDaemon() const
{
    return m_levelCalls.isWaiting() || m_fetchCalls.isWaiting();
}

void TaroLogPage::init(const QDBusConnection &conn)
{
    m_log = makeProxy<TaroServerLogInterface>(kLogPath, conn);
    // A hidden page leaves this to showEvent. The notifications are connected either way, so
    // records are fetched while the page is hidden too.
    if (isVisible())
        refresh();
    connect(m_log.data(), &TaroServerLogInterface::logAvailable, this, &TaroLogPage::refreshLog);
}

void TaroLogPage::refresh()
{
    // An earlier question still open is given up, so that only the newest answer sets the level.
    m_levelCalls.drop();
    // Without a proxy nothing is reset.
    if (!m_log) {
        showLevel(false, TaroLogDebug);
        return;
    }
    m_levelCalls.await(m_log->getLogLevel(), [this](const QDBusPendingCall &reply) {
        const QDBusPendingReply<int> level = reply;
        if (level.isError()) {
            // The next fetch reads every record held, whoever answers it.
            m_fetchCalls.drop();
            m_fetchAgain = false;
            m_next = 0;
            m_fetched = false;
        }
        showLevel(!level.isError(), level.isError() ? int(TaroLogDebug) : level.value());
    });
}

// Brings combo, view and daemon to one level. A level the combo does not offer becomes its first
// item: with Debug left out, a debug level is shown as Verbose, and the view filters by that as
// well.
void TaroLogPage::showLevel(bool ok, int level)
{
    int index = combo_level->findData(level);
    if (index < 0) {
        index = 0;
        level = combo_level->itemData(0).toInt();
    }
    combo_level->setEnabled(ok);
    if (ok) {
        // The daemon's level shown as another item than before is sent back (changeLogLevel):
        // the daemon then logs at the level the page shows, also after it came back at its
        // own. The item as it was sends nothing.
        combo_level->setCurrentIndex(index);
    } else {
        // A daemon that did not answer is sent nothing: it may answer later, at the level
        // the user chose.
        const QSignalBlocker blocker(combo_level);
        combo_level->setCurrentIndex(index);
    }
    // Set here as well as in changeLogLevel, which does not run when the index stays the same or
    // the signal is blocked.
    m_view->setMinLevel(level);
    if (ok && !m_fetched) {
        // Set before the answer is in, so that another refresh meanwhile does not add a second
        // separator and fetch.
        m_fetched = true;
        m_view->addSeparator();
        refreshLog(m_next, -1);
    }
}

// Fetches `rows` records from number `top`, or all from there when `rows` is negative, leaving out
// what the page already has. With m_next at 10, a notice of 5 records from 8 ends at 13, so 3 are
// fetched from 10. A notice of 3 from 12 ends at 15 and fetches 5 from 10, which also fills the
// gap.
void TaroLogPage::refreshLog(uint top, int rows)
{
    if (!m_log)
        return;
    if (m_fetchCalls.isWaiting()) {
        // A fetch of all that is held covers any other.
        if (!m_fetchAgain || m_againRows >= 0) {
            // A newer request may replace the remembered one without loss, because the count is
            // worked out from m_next once the answer is in. If (20, 2) gives way to (22, 1) and
            // m_next is then 20, the 3 records from 20 are fetched.
            m_againTop = top;
            m_againRows = rows;
        }
        m_fetchAgain = true;
        return;
    }
    uint start;
    int count;
    // 64 bits, because top + rows can pass the range of uint.
    const qint64 end = qint64(top) + rows;
    if (m_next == 0 || top == m_next || rows < 0) {
        start = m_next == 0 || rows < 0 ? top : m_next;
        count = rows;
    } else if (end < qint64(m_next)) {
        // The daemon's numbering began again (a new daemon): read it from its oldest record.
        start = top;
        count = rows;
    } else {
        const qint64 missing = end - qint64(m_next);
        // The notice ends exactly at m_next: its records were part of an earlier answer.
        if (missing <= 0)
            return;
        start = m_next;
        count = int(missing);
    }
    m_fetchCalls.await(m_log->getLog(start, count), [this](const QDBusPendingCall &reply) {
        const QDBusPendingReply<uint, QByteArray> logs = reply;
        if (!logs.isError()) {
            m_fetched = true;
            // The daemon names the next number itself, which also puts m_next right after its
            // numbering began again.
            m_next = logs.argumentAt<0>();
            const QByteArray records = logs.argumentAt<1>();
            // Splitting an empty array gives one empty element, which would end up as a blank line
            // in the view.
            if (!records.isEmpty())
                m_view->appendRecords(records.split(kRecordSeparator));
        }
        // Done after a failed fetch too, so a remembered request is not lost. A request for
        // everything goes on from the m_next just received, not from the top it was made with.
        if (m_fetchAgain) {
            m_fetchAgain = false;
            refreshLog(m_againRows < 0 ? m_next : m_againTop, m_againRows);
        }
    });
}

void TaroLogPage::changeLogLevel(int idx)
{
    // An index of -1, a combo without a current item, has no data and must not be sent as level 0.
    const QVariant data = combo_level->itemData(idx);
    if (data.isNull())
        return;
    const int level = data.toInt();
    m_view->setMinLevel(level);
    if (m_log)
        m_log->setLogLevel(level);
}

void TaroLogPage::clearLog()
{
    // A fetch under way would bring back what is cleared.
    m_fetchCalls.drop();
    m_fetchAgain = false;
    m_view->clear();
    if (m_log)
        m_log->clearLog();
    // At 0 the next notification is fetched from its own top. m_fetched stays as it is, so showing
    // the page again does not read the whole log anew.
    m_next = 0;
}

void TaroLogPage::saveLog()
{
    // Without an asker the name is empty, which counts as cancelled.
    const QString path = m_askSaveName ? m_askSaveName(this) : QString();
    if (!path.isEmpty())
        m_view->saveLogFile(path);
}

void TaroLogPage::syncLogScroll()
{
    // actionTriggered comes before the bar's value changes, so only sliderPosition has the new
    // place. The setValue in scrollTo does not emit actionTriggered, so this does not loop.
    m_view->scrollTo(scroll->sliderPosition());
}

void TaroLogPage::showEvent(QShowEvent *event)
{
    TaroPage::showEvent(event);
    refresh();
}
