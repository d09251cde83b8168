// The hub's calls that change something at the cloud reach it at most once:
// against a stand-in that reads the request and then closes the connection
// without an answer (in good order, and by abort), each is seen once in the
// stand-in's journal and fails, or logs its failure, as for any network
// failure. Reads may still go out again and get their answer. Waits of
// seconds run on the fake clock.
#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "cloud/cloud_clients.h"
#include "cloud/cloud_http.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/ordered_json.h"
#include "hub/device_cloud_calls.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/stub_mqtt_session.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using cloudsim::Fault;

namespace {

const QString kHubAtMostOnceUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kHubAtMostOncePhone = u"13800000000"_s;
const QString kJob = u"J1"_s;
// What CloudHttp::send raises for such a request.
const QString kFailure = u"网络请求失败(127.0.0.1): connection closed before the answer; not sent again"_s;

QString devicePath(const QString &rest) { return u"/api/app/device/"_s + kHubAtMostOnceUid + rest; }

// A device whose MQTT link is up and whose presence frames go nowhere.
class LinkedSession : public StubMqttSession {
public:
    LinkedSession() : StubMqttSession(kHubAtMostOnceUid) {}
    QCoro::Task<AppMqttCommandResult> publishAppOnline(bool, QString) override { co_return {true, {}}; }
    QCoro::Task<AppMqttCommandResult> publishPresenceState(AppPresenceState) override { co_return {true, {}}; }
};

// The message of the failure a task raised; "" when it raised none.
template <typename T>
QString taskFailure(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// Asks for the cloud copy of /a.mp4; `out` gets what it raised ("" for
// nothing) when it ends.
QCoro::Task<> requestCacheOfA(std::shared_ptr<std::optional<QString>> out) {
    QString raised;
    try {
        const DeviceStorageEntry entry{u"a.mp4"_s, u"/a.mp4"_s, 10};
        co_await DeviceStorageApi::requestMediaCache(kHubAtMostOnceUid, DeviceStorageSource::tf, entry);
    } catch (const std::exception &e) {
        raised = QString::fromUtf8(e.what());
    }
    *out = raised;
}

QString faultName(const Fault &fault) { return fault.kind == Fault::Kind::Drop ? u"drop"_s : u"close"_s; }

class HubAtMostOnceTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAll();
        cloudsim::SimUser user;
        user.phone = kHubAtMostOncePhone;
        user.password = u"secret1"_s;
        user.boundUids = {kHubAtMostOnceUid};
        const QString token = sim().addUser(user);
        AppAuthApi::setCurrent(AppUserSession(token, kHubAtMostOncePhone, kHubAtMostOncePhone, u"user"_s,
                                              {kHubAtMostOnceUid}, AppMembership::defaults()));
        DeviceStorageApi::registerMqttSession(kHubAtMostOnceUid, &session);
    }
    void TearDown() override {
        pumpEvents(20);
        DeviceStorageApi::unregisterMqttSession(kHubAtMostOnceUid);
        resetAll();
        pumpEvents(0);
    }
    static void resetAll() {
        LogBuffer::resetForTests();
        L10n::resetForTests();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        AppServerFailover::resetForTests();
        DeviceStorageApi::resetForTests();
        LogMask::resetForTests();
    }
    cloudsim::CloudSim &sim() { return cloud.sim(); }
    // Every request to `path` is cut, on a fresh client: Qt stops sending
    // again on connections to a host after two such cuts until an exchange
    // there succeeds, which would hide a second delivery.
    void cutEvery(const QString &path, const Fault &fault) {
        CloudClients::resetForTests();
        sim().clearFaults();
        sim().clearJournal();
        sim().addFault(path, fault);
    }

    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    LinkedSession session;
};

TEST_F(HubAtMostOnceTest, ChangesAreSentOnceAndFailAsNetworkFailures) {
    struct Row {
        const char *name;
        QString path;
        std::function<QString()> call;  // runs the call; what it raised, "" for nothing
        QString raised;
        QString line;  // printed by the failed call; empty: nothing to look for
    };
    const Row rows[] = {
        {"reportNetInfo", devicePath(u"/netinfo"_s),
         [] { return taskFailure(DeviceStorageApi::reportNetInfo(kHubAtMostOnceUid, u"wifi"_s, true)); }, QString(),
         u"[P2P] netinfo uid="_s + kHubAtMostOnceUid + u" app_v6=true net=wifi -> error "_s + kFailure},
        {"reportP2p", devicePath(u"/p2p/report"_s),
         [] {
             OrderedJson report = OrderedJson::object();
             report.insert(u"kind"_s, u"live"_s);
             report.insert(u"result"_s, u"fail"_s);
             report.insert(u"reason"_s, u"punch"_s);
             return taskFailure(DeviceStorageApi::reportP2p(kHubAtMostOnceUid, std::move(report)));
         },
         QString(),
         u"[P2P] report uid="_s + kHubAtMostOnceUid + u" kind=live result=fail reason=punch -> error "_s + kFailure},
        {"setCloudDeleteAfterDownload", devicePath(u"/cloud/prefs"_s),
         [] { return taskFailure(DeviceStorageApi::setCloudDeleteAfterDownload(kHubAtMostOnceUid, true)); }, kFailure,
         QString()},
        {"startMonitor", devicePath(u"/monitor/start"_s),
         [] { return taskFailure(DeviceStorageApi::startMonitor(kHubAtMostOnceUid)); }, kFailure, QString()},
        {"stopMonitor", devicePath(u"/monitor/stop"_s),
         [] { return taskFailure(DeviceStorageApi::stopMonitor(kHubAtMostOnceUid)); }, kFailure, QString()},
        {"cancelMediaJob", devicePath(u"/media/J1/cancel"_s),
         [] { return taskFailure(DeviceStorageApi::cancelMediaJob(kHubAtMostOnceUid, kJob)); }, kFailure, QString()},
        {"deleteMediaJob", devicePath(u"/media/J1/delete"_s),
         [] { return taskFailure(DeviceStorageApi::deleteMediaJob(kHubAtMostOnceUid, kJob)); }, kFailure,
         u"[APP-MEDIA] deleteJob failed job=J1 err="_s + kFailure},
        {"markMediaDownloaded", devicePath(u"/media/J1/downloaded"_s),
         [] { return taskFailure(DeviceStorageApi::markMediaDownloaded(kHubAtMostOnceUid, kJob)); }, QString(),
         u"[APP-MEDIA] downloaded report failed job=J1 err="_s + kFailure},
    };
    for (const Fault &fault : {Fault::close(), Fault::drop()}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.name) + " / " + faultName(fault).toStdString());
            LogBuffer::resetForTests();
            cutEvery(row.path, fault);
            EXPECT_EQ(row.call(), row.raised);
            pumpEvents(50);  // a late second delivery would show now
            EXPECT_EQ(sim().journal(row.path).size(), 1);
            if (!row.line.isEmpty()) {
                EXPECT_TRUE(printed(row.line)) << row.line.toStdString() << "\n"
                                               << printedLines().join(u'\n').toStdString();
            }
        }
    }
}

// Asking for a cloud copy makes three tries of its own, 3 s apart; each one
// reaches the cloud once.
TEST_F(HubAtMostOnceTest, EachTryOfACacheRequestIsSentOnce) {
    const QString path = devicePath(u"/media/cache"_s);
    for (const Fault &fault : {Fault::close(), Fault::drop()}) {
        SCOPED_TRACE(faultName(fault).toStdString());
        LogBuffer::resetForTests();
        cutEvery(path, fault);
        auto error = std::make_shared<std::optional<QString>>();
        QCoro::Task<> running = requestCacheOfA(error);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const QString failed = u"requestCache attempt %1 failed (%2), retrying..."_s.arg(attempt).arg(kFailure);
            ASSERT_TRUE(waitUntil([&] { return printed(failed); })) << printedLines().join(u'\n').toStdString();
            pumpEvents(50);
            EXPECT_EQ(sim().journal(path).size(), attempt + 1);
            clock.advance(3'000);
        }
        ASSERT_TRUE(waitUntil([&] { return error->has_value(); }));
        EXPECT_EQ(**error, kFailure);
        EXPECT_TRUE(printed(u"[APP-MEDIA] requestCache error: "_s + kFailure));
        pumpEvents(50);
        EXPECT_EQ(sim().journal(path).size(), 3);
    }
}

TEST_F(HubAtMostOnceTest, ReadsMaySendAgainAndGetTheirAnswer) {
    for (const Fault &fault : {Fault::close(), Fault::drop()}) {
        SCOPED_TRACE(faultName(fault).toStdString());
        CloudClients::resetForTests();
        sim().clearFaults();
        sim().clearJournal();
        sim().addFault(devicePath(u"/storage/source"_s), Fault(fault).count(1));
        sim().addFault(devicePath(u"/get_status"_s), Fault(fault).count(1));

        const DeviceStorageState state = runTask(DeviceStorageApi::fetchStorageState(kHubAtMostOnceUid));
        EXPECT_EQ(state.actualSource, DeviceStorageSource::tf);
        EXPECT_EQ(sim().journal(devicePath(u"/storage/source"_s)).size(), 2);

        // The status handshake is a POST that only asks.
        const QJsonObject status = runTask(DeviceStorageApi::getStatusHandshake(kHubAtMostOnceUid));
        EXPECT_EQ(status.value(u"device_online"_s), QJsonValue(true));
        EXPECT_EQ(sim().journal(devicePath(u"/get_status"_s)).size(), 2);
    }
}

}  // namespace
