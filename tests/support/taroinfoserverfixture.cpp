/*
 * Builds the server and the registries its command reads. openRegistries() has to run before
 * start(), because start() hands the raw file registry pointer to the command handler; a test can
 * fill the registries in between. The port that start() stores tells clients where to connect.
 */
#include "support/taroinfoserverfixture.h"

#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronethandler.h"
#include "net/taronetserver.h"
#include "proc/taroprocinfo.h"
#include "support/taronettestclient.h"

#include <QRegularExpression>
#include <QSharedPointer>
#include <QString>

TaroInfoServerFixture::TaroInfoServerFixture() = default;
TaroInfoServerFixture::~TaroInfoServerFixture() = default;

void TaroInfoServerFixture::openRegistries()
{
    m_users = std::make_unique<TaroUserRegistry>();
    m_files = std::make_unique<TaroFileRegistry>(m_users.get());
}

bool TaroInfoServerFixture::start()
{
    m_meta = std::make_unique<TaroMetaRegistry>(QStringLiteral("metadata"));
    m_server = std::make_unique<TaroNetServer>(8888, 20);
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(new TaroProcInfo(
        QRegularExpression(QStringLiteral("/proc/info")), m_files.get(), m_meta.get())));
    m_port = TaroNetTest::startServer(m_server.get());
    return m_port > 0;
}

bool TaroInfoServerFixture::stop()
{
    // Without a server, as when start() never ran, there is nothing to stop and the answer is
    // true.
    return !m_server || TaroNetTest::stopServer(m_server.get());
}
