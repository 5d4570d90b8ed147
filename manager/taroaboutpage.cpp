/*
 * Builds the About page and runs a software update from its single button. The constructor lays
 * out the form, then connects the update object's signals to the report slots, which rewrite the
 * label, the button and the progress bar. A click asks the update object for its state and then
 * cancels, updates or checks; checking and updating disable the button until a later report
 * enables it again. The bar's hidden flag doubles as the mark that no download is on show yet.
 */
#include "manager/taroaboutpage.h"

#include "core/taroconfig.h"
#include "core/tarologger.h"
#include "manager/tarosoftwareupdate.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace {

const QByteArray kTag("app");
// Doubles as the test for a translator credit: tr() returns its source text when the language has
// no entry, so an unchanged result means there is nobody to name.
const char kTranslatorKey[] = "@translator";
const int kPageWidth = 509;
const int kPageHeight = 412;
// Tenths of a percent, so that the bar moves more finely than whole percents; reportProgress
// scales to match.
const int kProgressRange = 1000;
const int kProgressWidth = 250;
const int kButtonWidth = 80;

// A pointSize of 0 keeps the inherited font. The text is taken as plain, so markup in a
// translation shows literally; a caller that wants rich text must switch the format afterwards.
QLabel *addLabel(
    QFrame *body, QVBoxLayout *layout, const char *name, const QString &text, int pointSize)
{
    auto *label = new QLabel(body);
    label->setObjectName(QLatin1String(name));
    if (pointSize > 0) {
        QFont font(QStringLiteral("Arial"), pointSize);
        font.setBold(false);
        label->setFont(font);
    }
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setText(text);
    layout->addWidget(label);
    return label;
}

} // namespace

// Run once per page and before any field is read. The widgets get parents inside the page, which
// deletes them; the form only keeps pointers.
void TaroAboutForm::setupUi(QFrame *page)
{
    if (page->objectName().isEmpty())
        page->setObjectName(QStringLiteral("TaroAboutPage"));
    page->resize(kPageWidth, kPageHeight);
    page->setLineWidth(0);
    layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    body = new QFrame(page);
    body->setObjectName(QStringLiteral("body"));
    body->setFrameShape(QFrame::NoFrame);
    auto *column = new QVBoxLayout(body);
    column->setSpacing(8);
    column->addStretch();
    icon = new QLabel(body);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setPixmap(QPixmap(QStringLiteral(":/res/ic_logo.png")));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    name = addLabel(body, column, "name", TaroAboutPage::tr("Plume Server"), 18);
    version = addLabel(body, column, "version", TaroAboutPage::tr("v1.0"), 11);
    link = addLabel(body, column, "link", QString(), 10);
    // addLabel has set plain text, which would show the tags. The single arg() fills both %1
    // marks, the target and the visible address.
    link->setTextFormat(Qt::RichText);
    link->setText(TaroAboutPage::tr("<a href=\"%1\"><span style=\"text-decoration: underline;\">"
                                    "%1</span></a>")
                      .arg(TaroConfig::option("dev.manufacturer.url")));
    link->setOpenExternalLinks(true);
    link->setIndent(0);
    legal = addLabel(body, column, "legal", TaroAboutPage::tr("Made by the Olva team"), 0);
    legal->setWordWrap(true);
    legal->setMargin(0);
    legal_translator
        = addLabel(body, column, "legal_translator", TaroAboutPage::tr(kTranslatorKey), 0);
    legal_translator->setWordWrap(true);
    legal_translator->setMargin(0);
    auto *copyrightRow = new QHBoxLayout;
    copyrightRow->addStretch();
    label_2 = new QLabel(body);
    label_2->setObjectName(QStringLiteral("label_2"));
    // Fits the picture inside 64 x 32 without distorting it: one of 128 x 32 would become 64 x 16.
    label_2->setPixmap(QPixmap(QStringLiteral(":/res/ic_olva.png"))
                           .scaled(64, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    label_2->setAlignment(Qt::AlignCenter);
    copyrightRow->addWidget(label_2);
    legal_copyright = new QLabel(body);
    legal_copyright->setObjectName(QStringLiteral("legal_copyright"));
    legal_copyright->setTextFormat(Qt::PlainText);
    legal_copyright->setAlignment(Qt::AlignCenter);
    legal_copyright->setWordWrap(false);
    legal_copyright->setMargin(0);
    legal_copyright->setText(TaroAboutPage::tr("Copyright (C) Olva. All rights reserved."));
    copyrightRow->addWidget(legal_copyright);
    copyrightRow->addStretch();
    column->addLayout(copyrightRow);
    column->addStretch();
    layout->addWidget(body);

    line = new QFrame(page);
    line->setObjectName(QStringLiteral("line"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setMaximumHeight(2);
    layout->addWidget(line);

    update = new QFrame(page);
    update->setObjectName(QStringLiteral("update"));
    update->setStyleSheet(
        QStringLiteral("QFrame { background-color: rgba(200, 200, 200, 128); }\n\n"));
    update->setFrameShape(QFrame::NoFrame);
    updateRow = new QHBoxLayout(update);
    updateRow->setSpacing(20);
    updateRow->setContentsMargins(12, 12, 12, 12);
    label = new QLabel(update);
    label->setObjectName(QStringLiteral("label"));
    // QLabel derives from QFrame, so the strip's style rule matches this label too; without a
    // transparent background the half-transparent grey would be painted twice behind the text.
    label->setStyleSheet(QStringLiteral("background-color: rgba(0, 0, 0, 0);"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setMargin(0);
    label->setText(TaroAboutPage::tr("Downloading"));
    updateRow->addWidget(label);
    updateRow->addStretch();
    progress = new QProgressBar(update);
    progress->setObjectName(QStringLiteral("progress"));
    progress->setRange(0, kProgressRange);
    progress->setValue(0);
    progress->setAlignment(Qt::AlignCenter);
    progress->setMinimumWidth(kProgressWidth);
    updateRow->addWidget(progress);
    updateRow->addStretch();
    btn_update = new QPushButton(update);
    btn_update->setObjectName(QStringLiteral("btn_update"));
    btn_update->setMaximumWidth(kButtonWidth);
    btn_update->setFocusPolicy(Qt::NoFocus);
    btn_update->setText(TaroAboutPage::tr("Check"));
    updateRow->addWidget(btn_update);
    layout->addWidget(update);
}

TaroAboutPage::TaroAboutPage(QWidget *parent, Qt::WindowFlags f)
    : TaroPage(parent)
    , m_form(new TaroAboutForm)
    , m_update(new TaroSoftwareUpdate(QStringLiteral("ui"), this))
{
    // Added to the flags the widget already has, since setWindowFlags replaces the whole set.
    if (f)
        setWindowFlags(windowFlags() | f);
    const QString versionText = QLatin1Char('v') + TaroConfig::appVersionText(true);
    m_form->setupUi(this);
    m_form->version->setText(versionText);
    // An explicit hide, which reportProgress and reportStarted rely on to recognise a download's
    // first report.
    m_form->progress->hide();
    m_form->legal_translator->setVisible(tr(kTranslatorKey) != QLatin1String(kTranslatorKey));
    m_form->btn_update->setText(tr("Check"));

    connect(m_form->btn_update, &QPushButton::clicked, this, &TaroAboutPage::onClickUpdate);
    connect(m_update, &TaroSoftwareUpdate::updateAvailable, this, &TaroAboutPage::reportInfo);
    connect(m_update, &TaroSoftwareUpdate::updateAborted, this, &TaroAboutPage::reportAborted);
    connect(m_update, &TaroSoftwareUpdate::checkFailed, this, &TaroAboutPage::reportCheckFailed);
    connect(m_update, &TaroSoftwareUpdate::updateProgress, this, &TaroAboutPage::reportProgress);
    connect(m_update, &TaroSoftwareUpdate::downloadStarted, this, &TaroAboutPage::reportStarted);
    // Signal to signal: the page only passes it on, and the main window answers by ending the
    // daemon and quitting.
    connect(m_update, &TaroSoftwareUpdate::aboutToInstall, this, &TaroAboutPage::aboutToInstall);

    taroLog(kTag, TaroLogInfo, QStringLiteral("server version %1").arg(versionText));
    // Gives the label and button their first texts, in place of the "Downloading" that setupUi
    // left.
    reportInfo();
}

TaroAboutPage::~TaroAboutPage() = default;

// The download test comes first, so that a click during a download cancels it even if an update
// also counts as available.
void TaroAboutPage::onClickUpdate()
{
    // The update object's state decides, not what the button reads.
    if (m_update->isDownloading())
        m_update->abort(tr("cancelled by user"));
    else if (m_update->isUpdateAvailable())
        updateApp();
    else
        checkForUpdateApp(false);
}

void TaroAboutPage::checkForUpdateApp(bool autoUpdate)
{
    m_form->label->setText(tr("Checking..."));
    // Blocks a second click while the answer is awaited; reportInfo or reportCheckFailed enables
    // the button again.
    m_form->btn_update->setEnabled(false);
    m_update->checkForUpdate(autoUpdate);
}

void TaroAboutPage::updateApp()
{
    // Without update information there is no version to log or fetch, so the call does nothing.
    if (!m_update->hasUpdateInfo())
        return;
    taroLog(kTag, TaroLogInfo,
        QStringLiteral("start updating server version %1").arg(m_update->version()));
    m_form->label->setText(tr("Updating..."));
    // Stays disabled until the download shows progress, starts without a known size or is aborted.
    m_form->btn_update->setEnabled(false);
    m_update->update();
}

// Shows one of three states: an update to install, a server that is up to date, or no information
// yet. The button's text follows the same choice that onClickUpdate makes.
void TaroAboutPage::reportInfo()
{
    m_form->btn_update->setEnabled(true);
    if (m_update->hasUpdateInfo()) {
        const QString time
            = QLocale::system().toString(m_update->updateTime(), QLocale::ShortFormat);
        if (m_update->isUpdateAvailable()) {
            m_form->label->setText(
                tr("Version %1 is available (updated: %2)").arg(m_update->version(), time));
            m_form->btn_update->setText(tr("Update"));
        } else {
            m_form->label->setText(tr("Server is up-to-date (updated: %1)").arg(time));
            m_form->btn_update->setText(tr("Check"));
        }
    } else {
        m_form->label->setText(tr("Press button to check for new version"));
        m_form->btn_update->setText(tr("Check"));
    }
}

void TaroAboutPage::reportProgress(double progress)
{
    // isHidden() rather than !isVisible(): with another page in front the bar is not visible
    // though already shown, and this setup would run again on each report.
    if (m_form->progress->isHidden()) {
        // An earlier download without a size may have left the range at 0 to 0, which would keep
        // the bar busy.
        m_form->progress->setRange(0, kProgressRange);
        m_form->progress->show();
        m_form->label->setText(tr("Downloading"));
        m_form->btn_update->setText(tr("Cancel"));
        m_form->btn_update->setEnabled(true);
    }
    // Progress comes in percent: 42.37 becomes 423 of 1000, and 100 fills the bar.
    m_form->progress->setValue(int(progress * 10));
}

void TaroAboutPage::reportStarted(qint64 total)
{
    // Without a size no progress ever comes: a busy bar, and the download can still be stopped.
    if (total >= 0 || !m_form->progress->isHidden())
        return;
    // An equal minimum and maximum of 0 is how Qt is told to show a busy indicator instead of a
    // percentage.
    m_form->progress->setRange(0, 0);
    m_form->progress->show();
    m_form->label->setText(tr("Downloading"));
    m_form->btn_update->setText(tr("Cancel"));
    m_form->btn_update->setEnabled(true);
}

namespace {

// "network error = 99" reads "network error" on the page; the number is in the log.
QString shortReason(const QString &reason)
{
    // The first group is greedy, so the cut falls at the last " = ": "a = b = 3" gives "a = b". A
    // reason without one passes unchanged.
    static const QRegularExpression named(QStringLiteral("(.+) = .+"));
    QString shortened = reason;
    shortened.replace(named, QStringLiteral("\\1"));
    return shortened;
}

} // namespace

void TaroAboutPage::reportAborted(const QString &reason)
{
    // Also readies the next download, whose first report sets up the bar only if it finds it
    // hidden.
    m_form->progress->hide();
    // Only the text is reset: if the update object still has an update available, the next click
    // starts it again instead of checking.
    m_form->btn_update->setText(tr("Check"));
    m_form->btn_update->setEnabled(true);
    m_form->label->setText(tr("Last update cancelled (%1)").arg(shortReason(reason)));
}

void TaroAboutPage::reportCheckFailed(const QString &reason)
{
    // No update was under way: the check itself failed, and may be tried again.
    m_form->progress->hide();
    m_form->btn_update->setText(tr("Check"));
    // checkForUpdateApp disabled the button; left so, the user could not try again.
    m_form->btn_update->setEnabled(true);
    m_form->label->setText(tr("Update check failed (%1)").arg(shortReason(reason)));
}
