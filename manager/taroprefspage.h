#ifndef TAROPREFSPAGE_H
#define TAROPREFSPAGE_H

#include "manager/taropages.h"

#include <functional>

class QIntValidator;
class TaroSettings;

// The Settings page: writes each server, playback and interface setting the moment the user
// changes its control, and announces the changes a running daemon must learn of.
class TaroPrefsPage : public TaroPage
{
    Q_OBJECT
public:
    explicit TaroPrefsPage(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~TaroPrefsPage() override;

    // The processor facts the first start chooses its defaults by; null restores the system's
    // (QThread::idealThreadCount, cpuClockMHz). Tests only.
    static void setProcessorFacts(
        const std::function<int()> &threadCount, const std::function<int()> &clockMHz);
    // Whether the daemon runs as the superuser, and the first port any other account may listen
    // on; null restores the system's (the daemon's account from the run mode, the kernel's
    // setting). Tests only.
    static void setPortFacts(
        const std::function<bool()> &daemonIsSuperuser, const std::function<int()> &firstOpenPort);

Q_SIGNALS:
    void serverStartupModeChanged(bool asService, const QString &user, const QString &pass);
    void serverAwakeModeChanged(bool state);
    void serverRegisterPINChanged(bool state);
    void serverAutoPortMappingChanged(bool state);
    void serverPortChanged(int port);

public Q_SLOTS:
    void init(const QDBusConnection &conn) override;
    void refresh() override;

protected:
    void showEvent(QShowEvent *event) override;

private Q_SLOTS:
    void applyStartupMode();
    void applyServerPort();
    void applyAwakePolicy(bool state);
    void applyRegisterPIN(bool state);
    void applyAutoPortMapping(bool state);
    void applyStartMinimized(bool state);
    void applyNoBubble(bool state);
    void applySubtitleFont(int idx);
    void applySubtitleScale(int idx);
    void applySubtitleEncoding(int idx);
    void applyVideoFilter(int idx);
    void applyMaxThreads(int idx);
    void applyDisplayLanguage(int idx);

private:
    struct Form;
    QString modeText(bool asService) const;
    // Says whether the settings file can be read, and while nothing of it is known shows no
    // setting at all and takes no change.
    void showReadState(const TaroSettings &settings);
    // Stores one setting; when that fails the page shows what is stored and says why.
    bool storePref(const char *key, const QVariant &value);

    Form *m_form;
    bool m_autoStart = false;
    QIntValidator *m_portValidator;
};

#endif // TAROPREFSPAGE_H
