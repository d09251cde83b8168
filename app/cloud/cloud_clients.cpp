#include "cloud/cloud_clients.h"

#include "core/app_clock.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>

#include <optional>

namespace {
struct SharedClient {
    QPointer<QNetworkAccessManager> inst;
    std::optional<qint64> lastUse;
};
SharedClient g_client;
SharedClient g_pingClient;

// Deleting a client aborts its replies: a replaced one lives until every
// reply on it has finished. The check runs queued, after the finished
// signal has reached everyone who reads that reply.
void retire(QNetworkAccessManager *nam) {
    auto check = [nam] {
        const auto replies = nam->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly);
        for (QNetworkReply *r : replies) {
            if (!r->isFinished()) return;
        }
        // Open TLS connections of a deleted client are not all freed by Qt;
        // closing them first keeps every renewal from leaking one.
        nam->clearConnectionCache();
        nam->deleteLater();
    };
    QObject::connect(nam, &QNetworkAccessManager::finished, nam, check, Qt::QueuedConnection);
    QMetaObject::invokeMethod(nam, check, Qt::QueuedConnection);
}

QNetworkAccessManager *renew(SharedClient &c) {
    const qint64 now = AppClock::monotonicMs();
    if (!c.lastUse) c.lastUse = now;
    if (!c.inst || now - *c.lastUse > CloudClients::kClientRenewMs) {
        if (c.inst) retire(c.inst);
        c.inst = CloudClients::newClient();
    }
    c.lastUse = now;
    return c.inst;
}
}  // namespace

QNetworkAccessManager *CloudClients::newClient() {
    QCoreApplication *app = QCoreApplication::instance();
    return new QNetworkAccessManager(app && app->thread() == QThread::currentThread() ? app : nullptr);
}

QNetworkAccessManager *CloudClients::_client() { return renew(g_client); }

QNetworkAccessManager *CloudClients::_pingClient() { return renew(g_pingClient); }

void CloudClients::resetForTests() {
    // Requests a test left hanging are aborted: a client kept alive for them
    // would still have its network thread at work when the process ends.
    for (SharedClient *c : {&g_client, &g_pingClient}) {
        if (c->inst) {
            for (QNetworkReply *r : c->inst->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly)) r->abort();
            c->inst->deleteLater();
        }
        *c = SharedClient();
    }
}
