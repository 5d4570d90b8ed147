#ifndef TAROSERVERPAGE_H
#define TAROSERVERPAGE_H

#include "manager/taroawaitedcalls.h"
#include "manager/taropages.h"

#include <QBasicTimer>
#include <QIcon>
#include <QSharedPointer>

class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class TaroStreamServerInterface;

// The first page: the server's state (animated while started), name, PIN and addresses as the
// daemon reports them. Its buttons only ask the application to act. GUI thread only.
class TaroServerPage : public TaroPage
{
    Q_OBJECT
public:
    static const int kFrameCount = 5;
    static const int kAnimationMsec = 500;

    explicit TaroServerPage(QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    ~TaroServerPage() override;

    // A PIN of 12 characters in three groups of four; any other as it came.
    static QString formatPin(const QString &pin);

    // Tests shorten the animation.
    void setAnimationInterval(int msec) { m_animationMsec = msec; }
    int frame() const { return m_frame; }
    bool isAnimating() const { return m_timer.isActive(); }
    // The picture icon_status shows: -1 the idle one, else the frame.
    int shownPicture() const { return m_shown; }
    bool waitsForDaemon() const override;

Q_SIGNALS:
    void serverSwitchRequest();
    void serverCheckRequest();

public Q_SLOTS:
    void init(const QDBusConnection &conn) override;
    void refresh() override;
    void refreshState();
    void updateState(bool ok, bool busy, bool started);
    // Why the daemon's last launch or start failed, under the status line; empty: nothing.
    void showFailure(const QString &reason);

private Q_SLOTS:
    void applyToggleServer();
    void applyCheckInfo();

protected:
    void timerEvent(QTimerEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // The facts the page reads of the daemon, one call each, in this order.
    enum Fact { NameFact, PinFact, AddressFact, ExternalFact, FactCount };

    void setupUi();
    void showPicture(int index);
    // Asks for `fact`; its answer shows it and asks for the next, a failed one empties it and
    // the ones after it.
    void askFact(int fact);
    QDBusPendingCall factCall(int fact);
    void showFact(int fact, const QDBusPendingCall &reply);
    void emptyFacts(int first);

    QPushButton *icon_status = nullptr;
    QLabel *label_status = nullptr;
    QWidget *status = nullptr;
    QLabel *label_failure = nullptr;
    QPushButton *btn_switch = nullptr;
    QPushButton *btn_check = nullptr;
    QFrame *line = nullptr;
    QFrame *line_2 = nullptr;
    QLabel *label_pin = nullptr;
    QLineEdit *edit_pin = nullptr;
    QLabel *label_name = nullptr;
    QLineEdit *edit_name = nullptr;
    QLabel *label_ext_host = nullptr;
    QLineEdit *edit_ext_host = nullptr;
    QLabel *label_sep_1 = nullptr;
    QLineEdit *edit_ext_port = nullptr;
    QLabel *label_host = nullptr;
    QLineEdit *edit_host = nullptr;
    QLabel *label_sep_2 = nullptr;
    QLineEdit *edit_port = nullptr;

    QSharedPointer<TaroStreamServerInterface> m_server;
    TaroAwaitedCalls m_factCalls { this };
    TaroAwaitedCalls m_stateCalls { this };
    QIcon m_idle;
    QList<QIcon> m_frames;
    QBasicTimer m_timer;
    int m_animationMsec = kAnimationMsec;
    int m_frame = 0;
    int m_shown = -1;
};

#endif // TAROSERVERPAGE_H
