/*
 * Shows the streaming server's state, name, PIN and addresses as read over D-Bus, and passes
 * button clicks on as signals. init() makes the proxy and ties its change signals to refresh(),
 * which showEvent() and the check button call too. refresh() asks for the facts one after another
 * through m_factCalls and, beside them, for the running state through m_stateCalls; the answers
 * are handled in callbacks. updateState() turns the state into texts, button and animation, whose
 * ticks come in through timerEvent(). The proxy is null until init(), and a round of calls starts
 * only after reaches() has accepted it.
 */
#include "manager/taroserverpage.h"

#include "manager/taroapp.h"
#include "tarostreamserverinterface.h"

#include <QDBusPendingReply>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>

namespace {
const char kServerPath[] = "/server";
const int kPinLength = 12;
const int kPinGroup = 4;
const int kFieldHeight = 24;
const int kLabelWidth = 120;
const int kPortWidth = 80;

// Without focus neither Tab nor a click can enter the field; edit_port is the one field that asks
// for it.
QLineEdit *readOnlyField(QWidget *parent, const char *name, bool focus = false)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setReadOnly(true);
    if (!focus)
        edit->setFocusPolicy(Qt::NoFocus);
    edit->setMinimumHeight(kFieldHeight);
    return edit;
}

QLabel *label(QWidget *parent, const char *name)
{
    auto *l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    return l;
}

QFrame *separator(QWidget *parent, const char *name)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QLatin1String(name));
    frame->setFrameShape(QFrame::HLine);
    frame->setFrameShadow(QFrame::Sunken);
    return frame;
}
} // namespace

TaroServerPage::TaroServerPage(QWidget *parent, Qt::WindowFlags f)
    : TaroPage(parent)
{
    // TaroPage is given only the parent, so window flags are set here, and only when there are
    // some.
    if (f)
        setWindowFlags(f);
    // Comes first: the connections need the buttons, and showPicture() needs icon_status.
    setupUi();
    connect(btn_switch, &QPushButton::clicked, this, &TaroServerPage::applyToggleServer);
    connect(btn_check, &QPushButton::clicked, this, &TaroServerPage::applyCheckInfo);
    // The pictures are asked for in QIcon::Disabled mode because setupUi() disables icon_status,
    // and a disabled button paints its icon in that mode.
    m_idle = loadIcon(QStringLiteral(":/res/ic_anim_off"), QIcon::Disabled, QIcon::Off);
    for (int i = 0; i < kFrameCount; ++i)
        m_frames << loadIcon(
            QStringLiteral(":/res/ic_anim_%1").arg(i), QIcon::Disabled, QIcon::Off);
    showPicture(-1);
}

TaroServerPage::~TaroServerPage()
{
    m_timer.stop();
    m_server.reset();
}

void TaroServerPage::setupUi()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("TaroServerPage"));
    resize(500, 314);
    setMinimumWidth(500);
    setLineWidth(0);

    auto *page = new QVBoxLayout(this);
    auto *top = new QHBoxLayout();
    icon_status = new QPushButton(this);
    icon_status->setObjectName(QStringLiteral("icon_status"));
    icon_status->setEnabled(false);
    icon_status->setFlat(true);
    icon_status->setIconSize(QSize(96, 62));
    top->addWidget(icon_status);
    auto *right = new QVBoxLayout();
    label_status = label(this, "label_status");
    label_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label_status->setMargin(10);
    right->addWidget(label_status);
    status = new QWidget(this);
    status->setObjectName(QStringLiteral("status"));
    auto *buttons = new QHBoxLayout(status);
    buttons->setSpacing(20);
    buttons->setContentsMargins(0, 0, 0, 0);
    btn_switch = new QPushButton(status);
    btn_switch->setObjectName(QStringLiteral("btn_switch"));
    btn_switch->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(btn_switch);
    btn_check = new QPushButton(status);
    btn_check->setObjectName(QStringLiteral("btn_check"));
    btn_check->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(btn_check);
    right->addWidget(status);
    // Stays hidden until showFailure() has a reason to show. The text is selectable so that the
    // user can copy it.
    label_failure = label(this, "label_failure");
    label_failure->setWordWrap(true);
    label_failure->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette failurePalette = label_failure->palette();
    failurePalette.setColor(QPalette::WindowText, Qt::darkRed);
    label_failure->setPalette(failurePalette);
    label_failure->hide();
    right->addWidget(label_failure);
    top->addLayout(right);
    page->addLayout(top);

    line = separator(this, "line");
    page->addWidget(line);
    auto *pinGrid = new QGridLayout();
    label_pin = label(this, "label_pin");
    label_pin->setMinimumWidth(kLabelWidth);
    edit_pin = readOnlyField(this, "edit_pin");
    pinGrid->addWidget(label_pin, 0, 0);
    pinGrid->addWidget(edit_pin, 0, 1);
    page->addLayout(pinGrid);
    line_2 = separator(this, "line_2");
    page->addWidget(line_2);

    // Four columns: label, host, colon, port. The name has no port, so its field spans columns 1
    // to 3.
    auto *grid = new QGridLayout();
    grid->setSpacing(12);
    grid->setContentsMargins(15, 15, 15, 15);
    label_name = label(this, "label_name");
    label_name->setMinimumWidth(kLabelWidth);
    edit_name = readOnlyField(this, "edit_name");
    grid->addWidget(label_name, 0, 0);
    grid->addWidget(edit_name, 0, 1, 1, 3);
    label_ext_host = label(this, "label_ext_host");
    edit_ext_host = readOnlyField(this, "edit_ext_host");
    label_sep_1 = label(this, "label_sep_1");
    edit_ext_port = readOnlyField(this, "edit_ext_port");
    edit_ext_port->setMaximumWidth(kPortWidth);
    grid->addWidget(label_ext_host, 1, 0);
    grid->addWidget(edit_ext_host, 1, 1);
    grid->addWidget(label_sep_1, 1, 2);
    grid->addWidget(edit_ext_port, 1, 3);
    label_host = label(this, "label_host");
    edit_host = readOnlyField(this, "edit_host");
    label_sep_2 = label(this, "label_sep_2");
    edit_port = readOnlyField(this, "edit_port", true);
    edit_port->setMaximumWidth(kPortWidth);
    grid->addWidget(label_host, 2, 0);
    grid->addWidget(edit_host, 2, 1);
    grid->addWidget(label_sep_2, 2, 2);
    grid->addWidget(edit_port, 2, 3);
    page->addLayout(grid);
    page->addStretch();

    // The state texts set here stand until the first updateState() replaces them.
    label_status->setText(tr("Server is stopped."));
    btn_switch->setText(tr("Start Server"));
    btn_check->setText(tr("Check Info"));
    label_pin->setText(tr("Server Olva PIN"));
    label_name->setText(tr("Server Name"));
    label_ext_host->setText(tr("External Address"));
    label_sep_1->setText(tr(":"));
    label_host->setText(tr("Local Address"));
    label_sep_2->setText(tr(":"));
}

QString TaroServerPage::formatPin(const QString &pin)
{
    if (pin.size() != kPinLength)
        return pin;
    // For example "123456789012" is cut at 0, 4 and 8 and becomes "1234 5678 9012". The length
    // test above guarantees that all three pieces are full.
    return pin.mid(0, kPinGroup) + QLatin1Char(' ') + pin.mid(kPinGroup, kPinGroup)
        + QLatin1Char(' ') + pin.mid(2 * kPinGroup, kPinGroup);
}

void TaroServerPage::init(const QDBusConnection &conn)
{
    // A second call replaces the proxy and gives up this page's reference to the former one.
    m_server = makeProxy<TaroStreamServerInterface>(kServerPath, conn);
    connect(
        m_server.data(), &TaroStreamServerInterface::stateChanged, this, &TaroServerPage::refresh);
    connect(m_server.data(), &TaroStreamServerInterface::portMappingUpdated, this,
        &TaroServerPage::refresh);
    connect(m_server.data(), &TaroStreamServerInterface::serverPinUpdated, this,
        &TaroServerPage::refresh);
    // A hidden page asks nothing yet: showEvent() refreshes it once it is shown.
    if (isVisible())
        refresh();
}

bool TaroServerPage::waitsForDaemon() const
{
    return m_factCalls.isWaiting() || m_stateCalls.isWaiting();
}

void TaroServerPage::refresh()
{
    // A later refresh replaces what an earlier one still waits for.
    m_factCalls.drop();
    // An unreachable daemon is not asked at all; starting at NameFact clears every field, so no
    // old values stay on view.
    if (reaches(m_server.data()))
        askFact(NameFact);
    else
        emptyFacts(NameFact);
    // The state has its own waiter, so it does not queue behind the facts, and a refreshState()
    // alone leaves their chain running.
    refreshState();
}

// Starts the call for one fact without waiting for its answer. It uses m_server unchecked, so the
// chain must have begun behind the reaches() test in refresh(). ExternalFact has no case of its
// own and is served by the last line.
QDBusPendingCall TaroServerPage::factCall(int fact)
{
    switch (fact) {
    case NameFact:
        return m_server->getServerName();
    case PinFact:
        return m_server->getServerPIN();
    case AddressFact:
        return m_server->getServerAddress();
    default:
        break;
    }
    return m_server->getExternalAddress();
}

void TaroServerPage::askFact(int fact)
{
    // The callback runs after this method has returned, so it holds fact by value. If the PIN call
    // (1) fails, emptyFacts(1) clears the PIN and both addresses, while the name already shown
    // stays.
    m_factCalls.await(factCall(fact), [this, fact](const QDBusPendingCall &reply) {
        if (reply.isError()) {
            // What follows a failed call is not asked either.
            emptyFacts(fact);
            return;
        }
        showFact(fact, reply);
        // The chain ends after ExternalFact: 3 + 1 equals FactCount (4), so nothing more is asked.
        if (fact + 1 < FactCount)
            askFact(fact + 1);
    });
}

void TaroServerPage::emptyFacts(int first)
{
    // Indexed by Fact, so the lists must keep the order of that enum. A new fact needs its entry
    // here, or at() goes out of range.
    const QList<QList<QLineEdit *>> fields { { edit_name }, { edit_pin }, { edit_host, edit_port },
        { edit_ext_host, edit_ext_port } };
    for (int fact = first; fact < FactCount; ++fact) {
        for (QLineEdit *edit : fields.at(fact))
            edit->clear();
    }
}

// Called only with replies that are no errors. The template types must match what the daemon
// returns; argument 0 is a bool that is not shown, and the text to show is argument 1.
void TaroServerPage::showFact(int fact, const QDBusPendingCall &reply)
{
    switch (fact) {
    case NameFact:
        edit_name->setText(QDBusPendingReply<bool, QString, QString>(reply).argumentAt<1>());
        break;
    case PinFact:
        edit_pin->setText(formatPin(QDBusPendingReply<bool, QString, bool>(reply).argumentAt<1>()));
        break;
    case AddressFact: {
        const QDBusPendingReply<bool, QString, int> address = reply;
        edit_host->setText(address.argumentAt<1>());
        const int port = address.argumentAt<2>();
        // Port 0 means there is none to show and leaves the field empty; 8080 is shown as "8080".
        edit_port->setText(port != 0 ? QString::number(port) : QString());
        break;
    }
    default: {
        const QDBusPendingReply<bool, QString, int, bool> external = reply;
        edit_ext_host->setText(external.argumentAt<1>());
        const int port = external.argumentAt<2>();
        edit_ext_port->setText(port != 0 ? QString::number(port) : QString());
        break;
    }
    }
}

void TaroServerPage::refreshState()
{
    // An older answer must not overwrite the result of this newer question.
    m_stateCalls.drop();
    if (!reaches(m_server.data())) {
        updateState(false, false, false);
        return;
    }
    m_stateCalls.await(m_server->isStarted(), [this](const QDBusPendingCall &reply) {
        const QDBusPendingReply<bool> started = reply;
        // A failed call gives (false, false, false), "Not Running"; an answer of false gives
        // (true, false, false), "Stopped"; true gives (true, false, true), "Started".
        updateState(!started.isError(), false, !started.isError() && started.value());
    });
}

// While busy, started tells the direction: true is starting, false is stopping. The button is
// disabled meanwhile, so that no second request is made. Without started, a false ok wins over
// busy; with started, ok is not looked at.
void TaroServerPage::updateState(bool ok, bool busy, bool started)
{
    if (started) {
        label_status->setText(busy ? tr("Server is Starting...") : tr("Server is Started."));
        btn_switch->setText(tr("Stop Server"));
        btn_switch->setEnabled(!busy);
        // The next tick shows frame 1, since timerEvent() counts up before it draws. A timer that
        // already runs is left alone, so repeated refreshes do not put off its tick.
        m_frame = 0;
        if (busy)
            showPicture(0);
        else if (!m_timer.isActive())
            m_timer.start(m_animationMsec, this);
    } else {
        if (!ok)
            label_status->setText(tr("Server is Not Running."));
        else
            label_status->setText(busy ? tr("Server is Stopping...") : tr("Server is Stopped."));
        btn_switch->setText(tr("Start Server"));
        btn_switch->setEnabled(!busy);
        // Stopped before the idle picture is set, or a later tick would draw a frame over it.
        m_timer.stop();
        showPicture(-1);
    }
}

void TaroServerPage::showFailure(const QString &reason)
{
    label_failure->setText(
        reason.isEmpty() ? QString() : tr("Server Fails to Start: %1").arg(reason));
    // An empty reason only hides the label. Otherwise refreshState() asks again, and its answer
    // calls updateState() with busy false, which enables btn_switch.
    label_failure->setVisible(!reason.isEmpty());
    // A launch or start that failed ends its busy look.
    if (!reason.isEmpty())
        refreshState();
}

void TaroServerPage::applyToggleServer()
{
    Q_EMIT serverSwitchRequest();
}

void TaroServerPage::applyCheckInfo()
{
    // Emitted before the refresh, so directly connected slots have run by the time the daemon is
    // asked.
    Q_EMIT serverCheckRequest();
    refresh();
}

void TaroServerPage::timerEvent(QTimerEvent *event)
{
    // Ticks of other timers on this object must not move the picture.
    if (event->timerId() != m_timer.timerId())
        return;
    // Runs 0 to 4 and wraps: (4 + 1) % 5 is 0.
    m_frame = (m_frame + 1) % kFrameCount;
    showPicture(m_frame);
}

void TaroServerPage::showEvent(QShowEvent *event)
{
    TaroPage::showEvent(event);
    // Brings the page up to date each time it is shown, which also covers an init() that ran while
    // it was hidden.
    refresh();
}

void TaroServerPage::showPicture(int index)
{
    m_shown = index;
    // value() gives an empty icon for an index beyond the list, where at() would fail.
    icon_status->setIcon(index < 0 ? m_idle : m_frames.value(index));
}
