/*
 * Builds the main window's widgets on a QMainWindow that the caller passes in: a thin line above a
 * stack of six pages as the central widget, and a fixed tool bar at the top. One method makes them
 * in a single pass and leaves the pointers in public fields for other code to use. The tool bar
 * gets no actions here, and the pages are constructed but not yet given a D-Bus connection.
 */
#include "manager/taromain.h"

#include "manager/taroaboutpage.h"
#include "manager/tarofolderspage.h"
#include "manager/tarologpage.h"
#include "manager/taropages.h"
#include "manager/taroprefspage.h"
#include "manager/taroserverpage.h"
#include "manager/tarouserspage.h"

#include <QFrame>
#include <QMainWindow>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace {
const int kWindowWidth = 600;
const int kWindowHeight = 440;
const int kIconSize = 32;
} // namespace

// Call it once per object: it makes new widgets and overwrites the pointers without looking at
// what they held.
void TaroMain::setupUi(QMainWindow *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("TaroMain"));
    window->resize(kWindowWidth, kWindowHeight);
    window->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    window->setMinimumSize(0, 0);
    QFont font = window->font();
    font.setFamily(QStringLiteral("Tahoma"));
    window->setFont(font);
    window->setIconSize(QSize(kIconSize, kIconSize));
    window->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    window->setUnifiedTitleAndToolBarOnMac(true);

    body = new QWidget(window);
    body->setObjectName(QStringLiteral("body"));
    _2 = new QVBoxLayout(body);
    _2->setObjectName(QStringLiteral("_2"));
    _2->setSpacing(0);
    _2->setContentsMargins(0, 0, 0, 0);
    line = new QFrame(body);
    line->setObjectName(QStringLiteral("line"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setMaximumHeight(1);
    _2->addWidget(line);

    pages = new QStackedWidget(body);
    pages->setObjectName(QStringLiteral("pages"));
    // The order of the addWidget calls must match TaroMain::Page, because the stack numbers pages
    // as they come in: the server page gets 0, the about page 5. The pages are made without a
    // parent; addWidget hands them to the stack, which then owns them.
    page_server = new TaroServerPage();
    page_server->setObjectName(QStringLiteral("page_server"));
    pages->addWidget(page_server);
    page_folders = new TaroFoldersPage();
    page_folders->setObjectName(QStringLiteral("page_folders"));
    pages->addWidget(page_folders);
    page_users = new TaroUsersPage();
    page_users->setObjectName(QStringLiteral("page_users"));
    pages->addWidget(page_users);
    page_log = new TaroLogPage();
    page_log->setObjectName(QStringLiteral("page_log"));
    pages->addWidget(page_log);
    page_prefs = new TaroPrefsPage();
    page_prefs->setObjectName(QStringLiteral("page_prefs"));
    pages->addWidget(page_prefs);
    page_about = new TaroAboutPage();
    page_about->setObjectName(QStringLiteral("page_about"));
    pages->addWidget(page_about);
    _2->addWidget(pages);
    window->setCentralWidget(body);

    panel = new QToolBar(window);
    panel->setObjectName(QStringLiteral("panel"));
    panel->setAllowedAreas(Qt::TopToolBarArea);
    panel->setMovable(false);
    panel->setFloatable(false);
    panel->setIconSize(QSize(kIconSize, kIconSize));
    panel->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    QFont panelFont = panel->font();
    panelFont.setStyleStrategy(QFont::PreferAntialias);
    panel->setFont(panelFont);
    panel->setWindowTitle(QString());
    window->addToolBar(Qt::TopToolBarArea, panel);

    pages->setCurrentIndex(LogPage);
    // Slots are matched on object names, so this comes after the widgets have got theirs.
    QMetaObject::connectSlotsByName(window);
}
