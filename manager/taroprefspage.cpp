/*
 * Shows the stored preferences and writes back what the user changes. The constructor builds the
 * form, fills the lists, connects the controls and puts missing defaults into the settings;
 * refresh copies the settings into the controls when the page is shown. A user's change takes the
 * opposite way: an apply slot writes one key through storePref, and the slots for server settings
 * emit their signal only after that write succeeded. The startup mode differs, as the choice made
 * in its dialog is emitted without being stored here. Settings objects are opened afresh for each
 * operation, so nothing read earlier is written back.
 */
#include "manager/taroprefspage.h"

#include "core/tarosettings.h"
#include "manager/taroformparts.h"
#include "manager/taroserviceform.h"
#include "platform/taroaccounts.h"
#include "platform/taroplatform.h"
#include "platform/taroservicemanager.h"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QFontComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QThread>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {
// This key and the next are only read on this page; a new choice for them leaves through
// serverStartupModeChanged.
const char kAsServiceKey[] = "server/as.service";
const char kServiceUserKey[] = "server/as.service.user";
const char kPortKey[] = "server/port";
const char kAwakeKey[] = "server/awake.policy";
const char kUsePinKey[] = "server/use.pin";
const char kAutoMapKey[] = "server/use.auto.map";
const char kFontKey[] = "prefs/subtitle.font";
const char kScaleKey[] = "prefs/subtitle.scale";
const char kEncodingKey[] = "prefs/subtitle.encoding";
const char kVideoFilterKey[] = "prefs/video.filter";
const char kMaxThreadsKey[] = "prefs/max.threads";
const char kLanguageKey[] = "prefs/display.language";
const char kStartMinimizedKey[] = "prefs/start.minimized";
const char kNoBubbleKey[] = "prefs/no.bubble";

const char kDefaultFont[] = "Arial";
// applyStartupMode treats this name and an empty user name as the same account.
const char kSystemAccount[] = "LocalSystem";
// The value of the first entry in both the encoding and the language list, and the default for
// both keys.
const char kSystemDefault[] = "*";
const int kDefaultPort = 8888;
// The ports a server may listen on; a port is written with at most five digits.
const int kFirstPort = 1;
const int kLastPort = 65535;
// Five digits also keep the conversion to int from overflowing: the largest text let through,
// 99999, fits and is then refused by the range check.
const int kPortDigits = 5;
// Slower machines than this get the fast filter by default.
const int kFastClockMHz = 2399;
// From this many threads on, the default video filter is chosen without looking at the clock rate.
const int kManyThreads = 4;

const int kWidth = 500;
const int kHeight = 445;
const int kLabelWidth = 130;
const int kButtonWidth = 70;
const int kScaleWidth = 120;
const int kFieldHeight = 24;
const int kSpacing = 12;
// Rows stand closer than the columns: every row fits the window's page without scrolling.
const int kRowSpacing = 4;
const int kGroupMargin = 15;
const int kGroupMarginV = 6;
// Characters the font list shows at least; it would otherwise ask for its longest family name.
const int kFontNameLength = 10;
const int kIconSize = 24;

// Replacements for the facts asked of the machine, shared by all pages of the process. An empty
// function means the real source is used.
std::function<int()> g_threadCount;
std::function<int()> g_clockMHz;
std::function<bool()> g_daemonIsSuperuser;
std::function<int()> g_firstOpenPort;

int threadCount()
{
    return g_threadCount ? g_threadCount() : QThread::idealThreadCount();
}

int clockMHz()
{
    return g_clockMHz ? g_clockMHz() : cpuClockMHz();
}

// A child daemon runs under the manager's own account; a service under its configured one, the
// superuser's when none is.
bool daemonIsSuperuser()
{
    // A replacement answers before the settings are read, so their content has no influence on it.
    if (g_daemonIsSuperuser)
        return g_daemonIsSuperuser();
    const TaroSettings settings;
    if (!settings.value(QLatin1String(kAsServiceKey), false).toBool())
        return runsAsSuperuser();
    const QString account = TaroServiceManager::unitAccount(
        settings.value(QLatin1String(kServiceUserKey)).toString());
    // An empty account counts as the superuser, and an account name that can't be resolved does
    // not. A name resolved to uid 1000 gives false, one resolved to 0 gives true; uid is looked at
    // only after the lookup succeeded.
    uint uid = 0;
    return account.isEmpty() || (accountUserId(account, &uid) && uid == 0);
}

int firstOpenPort()
{
    return g_firstOpenPort ? g_firstOpenPort() : firstUnprivilegedPort();
}

// One entry of a list: the untranslated text to show and the value to store. QT_TRANSLATE_NOOP
// merely marks the text for the translation tools; the constructor translates it with tr when it
// fills the list. The language table uses this type too.
struct Encoding
{
    const char *text;
    const char *value;
};

// The values hold no blanks, and selectStored counts on that when it strips blanks from a stored
// value for its second try. The entries appear in the box in this order.
const Encoding kEncodings[] = {
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "System Encoding"), "*" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Unicode (UTF-8)"), "UTF-8" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Unicode (UTF-16LE)"), "UTF-16LE" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Unicode (UTF-16BE)"), "UTF-16BE" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Arabic"), "CP1256" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Baltic"), "CP1257" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Central Europe"), "CP1250" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Chinese (Simplified)"), "CP936" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Chinese (Traditional)"), "CP950" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Cyrillic"), "CP1251" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Greek"), "CP1253" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Hebrew"), "CP1255" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Japanese"), "CP932" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Korean"), "CP949" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Latin"), "CP1252" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Thai"), "CP874" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Turkish"), "CP1254" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Vietnam"), "CP1258" },
};

const Encoding kLanguages[] = {
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "System Language"), "*" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "English"), "en" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Chinese (Simplified)"), "zh_CN" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Chinese (Traditional)"), "zh_TW" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Japanese"), "ja" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Korean"), "ko" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Russian"), "ru" },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Hebrew"), "he" },
};

// Like Encoding, but with a number as the value. The box keeps it as an int, and findValue
// compares its text, so the entry for -1 matches a stored "-1".
struct Filter
{
    const char *text;
    int value;
};

const Filter kFilters[] = {
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Super High Speed"), -2 },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "High Speed"), -1 },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Balanced"), 0 },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "High Quality"), 1 },
    { QT_TRANSLATE_NOOP("TaroPrefsPage", "Super High Quality"), 2 },
};

// Settings come back as text, so items are matched on their values' text form.
int findValue(const QComboBox *box, const QString &text)
{
    for (int i = 0; i < box->count(); ++i) {
        if (box->itemData(i).toString() == text)
            return i;
    }
    return -1;
}

// Selects the item for a stored value in up to three tries: the text as it is, the text without
// blanks ("CP 1252" finds "CP1252"), then the fallback. A scale stored as "0.85" has no item and
// so shows the fallback, 100%. If even the fallback is not in the list, the box keeps its current
// item. Nothing is written back to the settings, whichever try succeeds.
void selectStored(
    QComboBox *box, const TaroSettings &settings, const char *key, const QVariant &fallback)
{
    const QString stored = settings.value(QLatin1String(key), fallback).toString();
    int idx = findValue(box, stored);
    if (idx < 0)
        idx = findValue(box, QString(stored).remove(QLatin1Char(' ')));
    if (idx < 0)
        idx = findValue(box, fallback.toString());
    if (idx >= 0)
        box->setCurrentIndex(idx);
}

// A wide label sets a lower limit for its grid's first column, from which alignFirstColumns then
// works. The text is filled in later, by retranslateUi or showReadState.
QLabel *makeLabel(QWidget *parent, const char *name, bool wide)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    if (wide)
        label->setMinimumWidth(kLabelWidth);
    return label;
}

template <typename T> T *makeControl(QWidget *parent, const char *name)
{
    auto *control = new T(parent);
    control->setObjectName(QLatin1String(name));
    // Check boxes and buttons stay out of the tab order and don't take the focus when clicked. The
    // combo boxes made through here must set a policy of their own afterwards, or WheelGuard would
    // never let the wheel through to them.
    control->setFocusPolicy(Qt::NoFocus);
    return control;
}

// A wheel turned while the page scrolls past a combo or spin box would change its setting: the
// control takes the wheel only once the user has picked it (clicked or tabbed to it); until then
// the wheel goes on to the page.
class WheelGuard : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Wheel) {
            const auto *control = qobject_cast<QWidget *>(watched);
            if (control && !control->hasFocus()) {
                // Both steps are needed: returning true keeps the control from handling the wheel,
                // and the ignored event is what makes Qt offer it to the parent widgets, up to the
                // scroll area.
                event->ignore();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

QComboBox *makeCombo(QWidget *parent, const char *name)
{
    auto *box = makeControl<QComboBox>(parent, name);
    // StrongFocus means focus by tab or click. Qt's usual WheelFocus for combo boxes would let the
    // turning wheel itself bring the focus, and WheelGuard would then find the control focused and
    // let the change happen.
    box->setFocusPolicy(Qt::StrongFocus);
    box->setIconSize(QSize(kIconSize, kIconSize));
    return box;
}

QLineEdit *makeEdit(QWidget *parent, const char *name)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setMinimumHeight(kFieldHeight);
    edit->setFocusPolicy(Qt::StrongFocus);
    return edit;
}

// Returns the group and, through `grid`, the layout that belongs to it. setupUi passes the same
// variable for each group, so it must keep the pointer in `grids` before the next call overwrites
// it.
QWidget *makeGroup(QWidget *parent, const char *name, QGridLayout **grid)
{
    auto *group = new QWidget(parent);
    group->setObjectName(QLatin1String(name));
    *grid = new QGridLayout(group);
    (*grid)->setHorizontalSpacing(kSpacing);
    (*grid)->setVerticalSpacing(kRowSpacing);
    (*grid)->setContentsMargins(kGroupMargin, kGroupMarginV, kGroupMargin, kGroupMarginV);
    return group;
}
} // namespace

// Plain pointers to the page's widgets. The widgets belong to their Qt parents, so deleting the
// form frees none of them; it must merely not be used after the page is gone.
struct TaroPrefsPage::Form
{
    QLabel *label_unread = nullptr;
    QWidget *group_server = nullptr;
    QLabel *label_mode = nullptr;
    QLineEdit *edit_mode = nullptr;
    QPushButton *btn_change_mode = nullptr;
    QLabel *label_port = nullptr;
    QLineEdit *edit_port = nullptr;
    QPushButton *btn_change_port = nullptr;
    QCheckBox *check_awake = nullptr;
    QCheckBox *check_pin = nullptr;
    QCheckBox *check_automap = nullptr;
    QFrame *line = nullptr;
    QWidget *group_subtitle = nullptr;
    QLabel *label_font = nullptr;
    QFontComboBox *sub_font = nullptr;
    QComboBox *sub_scale = nullptr;
    QLabel *label_encoding = nullptr;
    QComboBox *sub_encoding = nullptr;
    QLabel *label_video_filter = nullptr;
    QComboBox *video_filter = nullptr;
    QLabel *label_max_threads = nullptr;
    QComboBox *max_threads = nullptr;
    QFrame *line_2 = nullptr;
    QWidget *group_interface = nullptr;
    QLabel *label_locale = nullptr;
    QComboBox *locale = nullptr;
    QCheckBox *check_start_minimized = nullptr;
    QCheckBox *check_no_bubble = nullptr;

    void setupUi(QFrame *page);
    void retranslateUi();
    void alignFirstColumns();

    // The groups' layouts, one per makeGroup call. A group left out of this list would not have
    // its fields lined up with the others.
    QList<QGridLayout *> grids;
};

// Builds from the outside in: page, scroll area, body, then the groups from top to bottom with a
// line between them. Texts come last, in retranslateUi, which needs the widgets to exist.
void TaroPrefsPage::Form::setupUi(QFrame *page)
{
    if (page->objectName().isEmpty())
        page->setObjectName(QStringLiteral("TaroPrefsPage"));
    page->resize(kWidth, kHeight);
    page->setMinimumWidth(kWidth);
    page->setLineWidth(0);
    // The window keeps its own height: where the rows need more, the page scrolls.
    page->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    auto *pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(page);
    scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the width of the scroll area, so rows stretch with the page and just the
    // height is left to scroll; the horizontal bar is switched off below.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pageLayout->addWidget(scroll);
    auto *body = new QWidget(scroll);
    scroll->setWidget(body);
    auto *outer = new QVBoxLayout(body);
    outer->setSpacing(0);
    outer->setContentsMargins(kGroupMargin, 0, kGroupMargin, 0);

    // Said only while the settings file can't be read.
    label_unread = makeLabel(body, "label_unread", false);
    label_unread->setWordWrap(true);
    label_unread->setContentsMargins(kGroupMargin, kGroupMarginV, kGroupMargin, 0);
    label_unread->hide();
    outer->addWidget(label_unread);

    QGridLayout *grid = nullptr;
    group_server = makeGroup(body, "group_server", &grid);
    grids << grid;
    label_mode = makeLabel(group_server, "label_mode", true);
    grid->addWidget(label_mode, 0, 0);
    edit_mode = makeEdit(group_server, "edit_mode");
    // The field just displays modeText; the mode is changed through the dialog behind the button
    // next to it.
    edit_mode->setReadOnly(true);
    grid->addWidget(edit_mode, 0, 1);
    btn_change_mode = makeControl<QPushButton>(group_server, "btn_change_mode");
    btn_change_mode->setMaximumWidth(kButtonWidth);
    grid->addWidget(btn_change_mode, 0, 2);
    label_port = makeLabel(group_server, "label_port", true);
    grid->addWidget(label_port, 1, 0);
    edit_port = makeEdit(group_server, "edit_port");
    grid->addWidget(edit_port, 1, 1);
    btn_change_port = makeControl<QPushButton>(group_server, "btn_change_port");
    btn_change_port->setMaximumWidth(kButtonWidth);
    grid->addWidget(btn_change_port, 1, 2);
    // Check boxes share rows, two to a row, so the page fits the window without scrolling.
    check_awake = makeControl<QCheckBox>(group_server, "check_awake");
    grid->addWidget(check_awake, 2, 0);
    check_pin = makeControl<QCheckBox>(group_server, "check_pin");
    grid->addWidget(check_pin, 2, 1, 1, 2);
    check_automap = makeControl<QCheckBox>(group_server, "check_automap");
    // Spanning three columns keeps this box out of alignFirstColumns, which measures cells one
    // column wide. The awake box above it does sit in the first column alone and can widen it.
    grid->addWidget(check_automap, 3, 0, 1, 3);
    outer->addWidget(group_server);
    line = sunkenLine(body, "line");
    outer->addWidget(line);

    group_subtitle = makeGroup(body, "group_subtitle", &grid);
    grids << grid;
    label_font = makeLabel(group_subtitle, "label_font", true);
    grid->addWidget(label_font, 1, 0);
    sub_font = makeControl<QFontComboBox>(group_subtitle, "sub_font");
    sub_font->setFocusPolicy(Qt::StrongFocus);
    sub_font->setIconSize(QSize(kIconSize, kIconSize));
    // A font combo box is editable by default. Without free typing the user can pick only a family
    // from the list, so the index given to applySubtitleFont belongs to a real item.
    sub_font->setEditable(false);
    sub_font->setFontFilters(QFontComboBox::ScalableFonts);
    sub_font->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    sub_font->setMinimumContentsLength(kFontNameLength);
    grid->addWidget(sub_font, 1, 1);
    sub_scale = makeCombo(group_subtitle, "sub_scale");
    sub_scale->setMaximumWidth(kScaleWidth);
    grid->addWidget(sub_scale, 1, 2);
    label_encoding = makeLabel(group_subtitle, "label_encoding", false);
    grid->addWidget(label_encoding, 2, 0);
    sub_encoding = makeCombo(group_subtitle, "sub_encoding");
    grid->addWidget(sub_encoding, 2, 1, 1, 2);
    label_video_filter = makeLabel(group_subtitle, "label_video_filter", false);
    grid->addWidget(label_video_filter, 3, 0);
    video_filter = makeCombo(group_subtitle, "video_filter");
    grid->addWidget(video_filter, 3, 1, 1, 2);
    label_max_threads = makeLabel(group_subtitle, "label_max_threads", false);
    grid->addWidget(label_max_threads, 4, 0);
    max_threads = makeCombo(group_subtitle, "max_threads");
    grid->addWidget(max_threads, 4, 1, 1, 2);
    outer->addWidget(group_subtitle);
    line_2 = sunkenLine(body, "line_2");
    outer->addWidget(line_2);

    group_interface = makeGroup(body, "group_interface", &grid);
    grids << grid;
    label_locale = makeLabel(group_interface, "label_locale", true);
    grid->addWidget(label_locale, 0, 0);
    locale = makeCombo(group_interface, "locale");
    grid->addWidget(locale, 0, 1, 1, 2);
    check_start_minimized = makeControl<QCheckBox>(group_interface, "check_start_minimized");
    grid->addWidget(check_start_minimized, 1, 0);
    check_no_bubble = makeControl<QCheckBox>(group_interface, "check_no_bubble");
    grid->addWidget(check_no_bubble, 1, 1, 1, 2);
    outer->addWidget(group_interface);
    // Takes up the height left over, so the groups stay together at the top instead of being
    // spread over the page.
    outer->addItem(new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));

    // Tab goes from the font straight to the encoding. By order of creation the scale box would
    // come between them.
    QWidget::setTabOrder(sub_font, sub_encoding);
    retranslateUi();
}

// Sets the fixed texts. List entries are translated once in the constructor and the mode text in
// modeText, so calling this again does not change those.
void TaroPrefsPage::Form::retranslateUi()
{
    label_mode->setText(TaroPrefsPage::tr("Server Mode"));
    btn_change_mode->setText(TaroPrefsPage::tr("Change"));
    label_port->setText(TaroPrefsPage::tr("Server Port"));
    btn_change_port->setText(TaroPrefsPage::tr("Apply"));
    check_awake->setText(TaroPrefsPage::tr("Keep Server Awake"));
    check_pin->setText(TaroPrefsPage::tr("Register with Olva PIN Service"));
    check_automap->setText(TaroPrefsPage::tr("Automatically Map Router Ports"));
    label_font->setText(TaroPrefsPage::tr("Subtitle Font"));
    label_encoding->setText(TaroPrefsPage::tr("Subtitle Encoding"));
    label_video_filter->setText(TaroPrefsPage::tr("Video Filtering"));
    label_max_threads->setText(TaroPrefsPage::tr("Max Encoding Threads"));
    label_locale->setText(TaroPrefsPage::tr("Display Language"));
    check_start_minimized->setText(TaroPrefsPage::tr("Start Minimized"));
    check_no_bubble->setText(TaroPrefsPage::tr("Disable Notification Bubble"));
}

void TaroPrefsPage::Form::alignFirstColumns()
{
    // Each group has a grid of its own; their fields start at one line all the same.
    int width = 0;
    // The first pass finds the widest cell of the first column over all groups, the second gives
    // that width to each grid. If the groups need 130, 150 and 140 pixels, all get 150. The width
    // is worked out from the widgets' own hints and not from the grids, so repeated calls don't
    // make the column grow.
    for (QGridLayout *grid : qAsConst(grids)) {
        for (int i = 0; i < grid->count(); ++i) {
            int row = 0, column = 0, rows = 0, columns = 0;
            grid->getItemPosition(i, &row, &column, &rows, &columns);
            QWidget *widget = grid->itemAt(i)->widget();
            // Cells spanning several columns are skipped, since their width says nothing about the
            // first column; items that hold no widget are skipped as well.
            if (column == 0 && columns == 1 && widget)
                width = qMax(width, qMax(widget->sizeHint().width(), widget->minimumWidth()));
        }
    }
    for (QGridLayout *grid : qAsConst(grids)) {
        grid->setColumnMinimumWidth(0, width);
        // Room to spare goes to the fields, not to the labels' column.
        grid->setColumnStretch(1, 1);
    }
}

// Replaces both sources at once, for the checks in applyServerPort from now on. Passing an empty
// function brings the real source back.
void TaroPrefsPage::setPortFacts(
    const std::function<bool()> &daemonIsSuperuser, const std::function<int()> &firstOpenPort)
{
    g_daemonIsSuperuser = daemonIsSuperuser;
    g_firstOpenPort = firstOpenPort;
}

// Has to be called before a page is constructed to have an effect on it: the constructor asks for
// these facts to fill the thread list and choose defaults, and nothing asks again later.
void TaroPrefsPage::setProcessorFacts(
    const std::function<int()> &threadCount, const std::function<int()> &clockMHz)
{
    g_threadCount = threadCount;
    g_clockMHz = clockMHz;
}

// The form comes first, because the validator, the wheel guard and the connections need its
// widgets. Writing the defaults comes last, so the early return for an unread settings file still
// leaves a page that is completely built and connected.
TaroPrefsPage::TaroPrefsPage(QWidget *parent, Qt::WindowFlags flags)
    : TaroPage(parent)
    , m_form(new Form)
    , m_portValidator(new QIntValidator(0, 65535, this))
{
    setWindowFlags(flags);
    m_form->setupUi(this);
    // This limits what can be typed but is not the final test: 0 passes here, and applyServerPort
    // refuses it.
    m_form->edit_port->setValidator(m_portValidator);
    auto *wheelGuard = new WheelGuard(this);
    // The search goes through all levels below the page and includes the font box, which is a
    // QComboBox too. It has to follow setupUi, since boxes added later would get no guard.
    for (QComboBox *box : findChildren<QComboBox *>())
        box->installEventFilter(wheelGuard);
    for (QAbstractSpinBox *box : findChildren<QAbstractSpinBox *>())
        box->installEventFilter(wheelGuard);

    // Asked once, so the list and the defaults below go by the same number.
    const int threads = threadCount();
    // Tenths, so each value reads back as the short text it was written as.
    for (int tenths = 7; tenths <= 14; ++tenths) {
        // Adding 0.1 step by step would drift: 0.7 + 0.1 gives 0.7999999999999999, which no stored
        // "0.8" would match. The label has the same kind of error, 1.1 * 100 being slightly more
        // than 110, but 'g' rounds to six digits and shows 110%.
        const double scale = tenths / 10.0;
        m_form->sub_scale->addItem(tr("%1%").arg(scale * 100, 0, 'g'), scale);
    }
    for (const Encoding &encoding : kEncodings)
        m_form->sub_encoding->addItem(tr(encoding.text), QString::fromLatin1(encoding.value));
    for (const Encoding &language : kLanguages)
        m_form->locale->addItem(tr(language.text), QString::fromLatin1(language.value));
    for (const Filter &filter : kFilters)
        m_form->video_filter->addItem(tr(filter.text), filter.value);
    // Auto is stored as 0. With 4 threads the list reads Auto, 4, 3, 2, 1.
    m_form->max_threads->addItem(tr("Auto"), 0);
    for (int count = threads; count >= 1; --count)
        m_form->max_threads->addItem(QString::number(count), count);

    // The signals used here, clicked and activated, come from the user's actions and not from
    // setChecked or setCurrentIndex. This is why refresh can set the controls without each of them
    // being stored again. Signals such as toggled or currentIndexChanged would break that.
    connect(m_form->btn_change_mode, &QPushButton::clicked, this, &TaroPrefsPage::applyStartupMode);
    connect(m_form->btn_change_port, &QPushButton::clicked, this, &TaroPrefsPage::applyServerPort);
    connect(m_form->check_awake, &QCheckBox::clicked, this, &TaroPrefsPage::applyAwakePolicy);
    connect(m_form->check_pin, &QCheckBox::clicked, this, &TaroPrefsPage::applyRegisterPIN);
    connect(m_form->check_automap, &QCheckBox::clicked, this, &TaroPrefsPage::applyAutoPortMapping);
    connect(m_form->check_start_minimized, &QCheckBox::clicked, this,
        &TaroPrefsPage::applyStartMinimized);
    connect(m_form->check_no_bubble, &QCheckBox::clicked, this, &TaroPrefsPage::applyNoBubble);
    // In Qt 5 activated also exists with a text argument, so the overload has to be named.
    const auto activated = QOverload<int>::of(&QComboBox::activated);
    connect(m_form->sub_font, activated, this, &TaroPrefsPage::applySubtitleFont);
    connect(m_form->sub_scale, activated, this, &TaroPrefsPage::applySubtitleScale);
    connect(m_form->sub_encoding, activated, this, &TaroPrefsPage::applySubtitleEncoding);
    connect(m_form->video_filter, activated, this, &TaroPrefsPage::applyVideoFilter);
    connect(m_form->max_threads, activated, this, &TaroPrefsPage::applyMaxThreads);
    connect(m_form->locale, activated, this, &TaroPrefsPage::applyDisplayLanguage);

    TaroSettings settings;
    // Defaults go only into a file whose settings are known: one that can't be read keeps what
    // it holds.
    if (settings.readState() != TaroSettings::FileRead)
        return;
    // A key is written only if it is missing, so a user's choice is kept. The server's keys are
    // not in this table; refresh brings its own fallbacks for them.
    const std::pair<const char *, QVariant> defaults[] = {
        { kStartMinimizedKey, false },
        { kNoBubbleKey, false },
        { kFontKey, QString::fromLatin1(kDefaultFont) },
        { kScaleKey, 1.0 },
        { kEncodingKey, QString::fromLatin1(kSystemDefault) },
        { kLanguageKey, QString::fromLatin1(kSystemDefault) },
    };
    for (const auto &entry : defaults) {
        if (!settings.contains(QLatin1String(entry.first)))
            settings.setValue(QLatin1String(entry.first), entry.second);
    }
    // One thread gives -1. Two or three threads depend on the clock: 2400 MHz gives 0, 2399 MHz
    // gives -1. Four or more give 0. The choice is made once and then kept, even if the settings
    // move to another machine.
    if (!settings.contains(QLatin1String(kVideoFilterKey))) {
        int filter = 0;
        if (threads <= 1)
            filter = -1;
        else if (threads < kManyThreads)
            filter = clockMHz() > kFastClockMHz ? 0 : -1;
        settings.setValue(QLatin1String(kVideoFilterKey), filter);
    }
    // A missing key reads as -1 and so takes the same path as a bad number. A count above this
    // machine's threads, such as 16 where there are 8, has no entry in the list and goes back to
    // 0, Auto.
    const int maxThreads = settings.value(QLatin1String(kMaxThreadsKey), -1).toInt();
    if (maxThreads < 0 || maxThreads > threads)
        settings.setValue(QLatin1String(kMaxThreadsKey), 0);
}

TaroPrefsPage::~TaroPrefsPage()
{
    delete m_form;
}

// This page makes no proxies, so the connection is not needed. The auto start state is read here
// and not in refresh, so the mode text depends on this call. A hidden page is left alone, because
// showEvent refreshes it anyway.
void TaroPrefsPage::init(const QDBusConnection &conn)
{
    Q_UNUSED(conn)
    m_autoStart = isAutoStartEnabled();
    if (isVisible())
        refresh();
}

// Auto start is named for application mode alone; in service mode the flag has no influence on the
// text.
QString TaroPrefsPage::modeText(bool asService) const
{
    if (asService)
        return tr("Run as system service");
    return m_autoStart ? tr("Run as normal application (auto start)")
                       : tr("Run as normal application");
}

// Overwrites what the controls show, including a port that was typed but not applied.
void TaroPrefsPage::refresh()
{
    const TaroSettings settings;
    showReadState(settings);
    // showReadState has just emptied the controls. Going on would fill them with the fallbacks
    // below, as if those were stored.
    if (settings.readState() == TaroSettings::NothingRead)
        return;
    m_form->edit_mode->setText(
        modeText(settings.value(QLatin1String(kAsServiceKey), false).toBool()));
    m_form->edit_port->setText(settings.value(QLatin1String(kPortKey), kDefaultPort).toString());
    // The policy is stored as a number, not a bool: anything but 0 ticks the box, and
    // applyAwakePolicy writes 1 or 0.
    m_form->check_awake->setChecked(settings.value(QLatin1String(kAwakeKey), 0).toInt() != 0);
    m_form->check_pin->setChecked(settings.value(QLatin1String(kUsePinKey), true).toBool());
    m_form->check_automap->setChecked(settings.value(QLatin1String(kAutoMapKey), true).toBool());

    const QString font
        = settings.value(QLatin1String(kFontKey), QLatin1String(kDefaultFont)).toString();
    // The stored family comes first, then the default one, both by exact name. Qt's font matching
    // decides only when neither is in the list.
    int idx = m_form->sub_font->findText(font, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (idx < 0)
        idx = m_form->sub_font->findText(
            QLatin1String(kDefaultFont), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (idx >= 0)
        m_form->sub_font->setCurrentIndex(idx);
    else
        // A name that is no family of the list ("Sans") shows the family it stands for, never
        // an empty box (as after a start on a file that could not be read).
        m_form->sub_font->setCurrentFont(QFont(font));

    selectStored(m_form->sub_scale, settings, kScaleKey, 1.0);
    selectStored(m_form->sub_encoding, settings, kEncodingKey, QString::fromLatin1(kSystemDefault));
    selectStored(m_form->video_filter, settings, kVideoFilterKey, 0);
    selectStored(m_form->max_threads, settings, kMaxThreadsKey, 0);
    selectStored(m_form->locale, settings, kLanguageKey, QString::fromLatin1(kSystemDefault));

    m_form->check_start_minimized->setChecked(
        settings.value(QLatin1String(kStartMinimizedKey)).toBool());
    m_form->check_no_bubble->setChecked(settings.value(QLatin1String(kNoBubbleKey)).toBool());
}

// Tells three states apart. With the file read, the notice goes away; with older values known, the
// notice is shown above controls that stay enabled; with nothing read, the groups are disabled and
// emptied as well. The notice is outside the groups, so disabling them does not grey it out.
void TaroPrefsPage::showReadState(const TaroSettings &settings)
{
    const TaroSettings::ReadState state = settings.readState();
    const bool known = state != TaroSettings::NothingRead;
    for (QWidget *group : { m_form->group_server, m_form->group_subtitle, m_form->group_interface })
        group->setEnabled(known);
    if (state == TaroSettings::FileRead) {
        m_form->label_unread->hide();
        return;
    }
    if (known) {
        m_form->label_unread->setText(
            tr("The settings file can't be read (%1). Shown is what it held when it was last "
               "read; no change can be stored until it can be read again.")
                .arg(settings.readProblem()));
    } else {
        m_form->label_unread->setText(
            tr("The settings file can't be read (%1), so no setting is shown. Make it readable, "
               "then come back to this page.")
                .arg(settings.readProblem()));
        // Defaults would read as the user's settings.
        m_form->edit_mode->clear();
        m_form->edit_port->clear();
        for (QCheckBox *box : { m_form->check_awake, m_form->check_pin, m_form->check_automap,
                 m_form->check_start_minimized, m_form->check_no_bubble })
            box->setChecked(false);
        // The cast gives the list a single element type, without which the loop would not compile.
        // Index -1 leaves a box blank, and the next refresh that has values selects an item again.
        for (QComboBox *box : { static_cast<QComboBox *>(m_form->sub_font), m_form->sub_scale,
                 m_form->sub_encoding, m_form->video_filter, m_form->max_threads, m_form->locale })
            box->setCurrentIndex(-1);
    }
    m_form->label_unread->show();
}

void TaroPrefsPage::showEvent(QShowEvent *event)
{
    // The fonts are the window's by now.
    m_form->alignFirstColumns();
    TaroPage::showEvent(event);
    // Reading at each show picks up settings changed while the page was hidden, and a settings
    // file that has become readable since.
    refresh();
}

// Handles two separate choices from one dialog: auto start is applied right here, while a new mode
// or account is handed on by signal. Cancelling the dialog changes neither.
void TaroPrefsPage::applyStartupMode()
{
    TaroServiceForm dialog(this);
    const bool asService = TaroSettings().value(QLatin1String(kAsServiceKey), false).toBool();
    const QString user = TaroSettings().value(QLatin1String(kServiceUserKey)).toString();
    dialog.setService(asService);
    dialog.setUserName(user);
    dialog.setAutoStart(m_autoStart);
    if (dialog.exec() != QDialog::Accepted)
        return;

    if (dialog.autoStart() != m_autoStart) {
        m_autoStart = dialog.autoStart();
        setAutoStartEnabled(m_autoStart);
        m_form->edit_mode->setText(
            modeText(TaroSettings().value(QLatin1String(kAsServiceKey), false).toBool()));
    }
    // The values read before the dialog opened are what the choice is compared with.
    const bool chosen = dialog.isService();
    // Service mode again under another account is a change too: the service is reinstalled.
    const auto account = [](const QString &name) {
        return name == QLatin1String(kSystemAccount) ? QString() : name;
    };
    // A change from an empty user name to LocalSystem counts as none, since both become empty. A
    // different account matters only when service mode is chosen; in application mode it is
    // ignored.
    if (chosen != asService || (chosen && account(dialog.userName()) != account(user))) {
        // A passing notice: it stays until the next refresh puts the mode text back.
        m_form->edit_mode->setText(tr("Restart Server..."));
        Q_EMIT serverStartupModeChanged(chosen, dialog.userName(), dialog.password());
    }
}

// Checks the form of the text, then the range, then the rights the daemon has, and stores the port
// before announcing it. Each failed check ends the method, leaving the typed text in the field to
// be corrected.
void TaroPrefsPage::applyServerPort()
{
    // Decimal digits only, blanks around them aside: a sign, a blank inside or a letter makes
    // no port. Nothing is stored and the server is left as it is unless the port can be used.
    const QString text = m_form->edit_port->text().trimmed();
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,%1}$").arg(kPortDigits));
    // Text that is not a plain number becomes 0, which lies below kFirstPort, so the range check
    // covers both kinds of bad input.
    const int port = digits.match(text).hasMatch() ? text.toInt() : 0;
    if (port < kFirstPort || port > kLastPort) {
        QMessageBox::warning(window(), tr("Server Port"),
            tr("The port must be a number from %1 to %2.").arg(kFirstPort).arg(kLastPort),
            QMessageBox::Ok);
        return;
    }
    const int firstOpen = firstOpenPort();
    // Where the first open port is 1024, port 80 needs a superuser daemon and 8888 does not. The
    // port is compared first, so the account is looked up only for a low port.
    if (port < firstOpen && !daemonIsSuperuser()) {
        QMessageBox::warning(window(), tr("Server Port"),
            tr("Ports below %1 need administrator rights, which the server does not run with. "
               "Choose a port from %1 to %2.")
                .arg(firstOpen)
                .arg(kLastPort),
            QMessageBox::Ok);
        return;
    }
    if (!storePref(kPortKey, port))
        return;
    // Shows the number as it was stored: a typed " 08080 " becomes 8080.
    m_form->edit_port->setText(QString::number(port));
    Q_EMIT serverPortChanged(port);
}

// The one way by which the apply slots write a key. True means that writeThrough reported success,
// and callers must not emit a signal or show a follow-up message otherwise. On failure the user
// has already been told, so callers need no message of their own.
bool TaroPrefsPage::storePref(const char *key, const QVariant &value)
{
    TaroSettings settings;
    settings.setValue(QLatin1String(key), value);
    QString problem;
    if (settings.writeThrough(&problem))
        return true;
    // The page shows what is stored, not the change.
    refresh();
    warnNotStored(window(), problem);
    return false;
}

void TaroPrefsPage::applyAwakePolicy(bool state)
{
    if (storePref(kAwakeKey, state ? 1 : 0))
        Q_EMIT serverAwakeModeChanged(state);
}

void TaroPrefsPage::applyRegisterPIN(bool state)
{
    if (storePref(kUsePinKey, state))
        Q_EMIT serverRegisterPINChanged(state);
}

void TaroPrefsPage::applyAutoPortMapping(bool state)
{
    if (storePref(kAutoMapKey, state))
        Q_EMIT serverAutoPortMappingChanged(state);
}

// This setting and the next have no signal. The result can be ignored, because storePref has dealt
// with a failure itself.
void TaroPrefsPage::applyStartMinimized(bool state)
{
    storePref(kStartMinimizedKey, state);
}

void TaroPrefsPage::applyNoBubble(bool state)
{
    storePref(kNoBubbleKey, state);
}

void TaroPrefsPage::applySubtitleFont(int idx)
{
    // The family name is stored, since refresh looks the font up by its text. The slots below
    // store the item's data instead, which is what selectStored compares.
    storePref(kFontKey, m_form->sub_font->itemText(idx));
}

void TaroPrefsPage::applySubtitleScale(int idx)
{
    storePref(kScaleKey, m_form->sub_scale->itemData(idx));
}

void TaroPrefsPage::applySubtitleEncoding(int idx)
{
    storePref(kEncodingKey, m_form->sub_encoding->itemData(idx));
}

void TaroPrefsPage::applyVideoFilter(int idx)
{
    storePref(kVideoFilterKey, m_form->video_filter->itemData(idx));
}

void TaroPrefsPage::applyMaxThreads(int idx)
{
    storePref(kMaxThreadsKey, m_form->max_threads->itemData(idx));
}

// The restart message follows only a successful write; after a failure it would promise a change
// that was not stored.
void TaroPrefsPage::applyDisplayLanguage(int idx)
{
    if (!storePref(kLanguageKey, m_form->locale->itemData(idx)))
        return;
    QMessageBox::warning(window(), tr("Display Language"),
        tr("The application must be restarted for this change to take effect."), QMessageBox::Ok);
}
