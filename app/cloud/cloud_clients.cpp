#include "cloud/cloud_clients.h"

#include "core/app_clock.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>

#include <optional>
#include <utility>

namespace {
struct SharedClient {
    QPointer<QNetworkAccessManager> inst;
    std::optional<qint64> lastUse;
};
SharedClient g_client;
SharedClient g_pingClient;

// The parent of every client made on the application's thread, deleted while
// the application object is being destroyed but still is the instance (a
// post routine of its destructor). A client deleted later, with the
// application's other children, ends its network thread when there is no
// instance any more: closing the TLS connections the thread still caches
// then asks for it ("QObject::connect(QObject, Unknown): invalid nullptr
// parameter"). The program itself ends without teardown; its test programs
// and tools do not.
QObject *g_owner = nullptr;

void endClients() { delete std::exchange(g_owner, nullptr); }

QObject *owner() {
    if (!g_owner) {
        g_owner = new QObject;
        qAddPostRoutine(endClients);
    }
    return g_owner;
}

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
    return new QNetworkAccessManager(app && app->thread() == QThread::currentThread() ? owner() : nullptr);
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
