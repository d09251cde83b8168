// The remote reboot calls against the cloud stand-in: what goes on the wire,
// what each kind of answer, refusal and failure comes to, and the time
// limits on the app clock.
#include "cloud/app_auth_api.h"
#include "cloud/cloud_clients.h"
#include "cloud/device_reboot_api.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "reboot_routes.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/running_task.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonValue>

#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using cloudsim::Fault;

namespace {

const QString kDeviceRebootApiPhone = u"13800138000"_s;
const QString kDeviceRebootApiUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
// The status path is built from this one and this one from the uid. Globals in one file are
// initialised top to bottom, so these lines must keep their order.
const QString kRebootPath = u"/api/app/device/"_s + kDeviceRebootApiUid + u"/reboot"_s;
const QString kStatusPath = kRebootPath + u"/status"_s;
// Expected when no readable JSON came back at all: a dropped connection, a body that does not
// parse, or a time limit reached.
const QString kNetwork = u"网络不太好，请稍后再试"_s;
// Expected when the cloud did answer in JSON but gave no usable message text to show.
const QString kNotSent = u"重启请求没有发出去，请稍后再试"_s;

// Starts `task` and hands back where its result lands once it ends.
template <typename T>
std::shared_ptr<std::optional<T>> begin(QCoro::Task<T> task) {
    // The detached task and the caller share this box, so the result has somewhere to land
    // whichever lets go first. It stays empty until the task ends. For a status call T is itself
    // an optional, so "ended" and "has a state" are two separate layers.
    auto out = std::make_shared<std::optional<T>>();
    startDetached(keepOutcome(std::move(task), out));
    return out;
}

// Members are built in the order declared and destroyed in reverse, so `cloud` must stay above
// `env`, which is constructed from it.
class DeviceRebootApiTest : public testing::Test {
protected:
    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    QString token;

    void SetUp() override {
        L10n::resetForTests();
        AppAuthApi::resetForTests();
        CloudClients::resetForTests();
        LogBuffer::resetForTests();
        // Signing in comes after the resets, which would otherwise wipe the session the tests rely
        // on.
        token = CloudTestEnv::signInWithDevice(sim(), kDeviceRebootApiPhone, kDeviceRebootApiUid);
    }
    void TearDown() override {
        CloudClients::resetForTests();
        AppAuthApi::resetForTests();
        pumpEvents(0);
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }
    cloudsim::RebootStore &store() { return cloudsim::RebootStore::of(sim()); }
};

TEST_F(DeviceRebootApiTest, AnAcceptedRequestIsOneAuthorisedPostOfAnEmptyObject) {
    const RebootRequestResult result = runTask(DeviceRebootApi::request(kDeviceRebootApiUid));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, QString());
    const auto sent = sim().journal(kRebootPath);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token.toUtf8());
    EXPECT_EQ(sent[0].header("Content-Type"), QByteArray("application/json"));
    // The journal shows what was sent; the store shows that the route took it as a reboot for this
    // uid.
    ASSERT_EQ(store().requests().size(), 1);
    EXPECT_EQ(store().requests()[0].uid, kDeviceRebootApiUid);
    EXPECT_TRUE(printed(u"[REBOOT] requested uid="_s + kDeviceRebootApiUid + u" rid=rb000001"_s));
}

TEST_F(DeviceRebootApiTest, RefusalsShowTheCloudsMessageOrAFixedText) {
    struct Row {
        const char *why;
        Fault fault;
        QString message;
        // Looked for as part of a printed line. The "failed: " rows stop there because the error
        // text after it is not pinned down.
        QString line;
    };
    const QString request = u"[REBOOT] request uid="_s + kDeviceRebootApiUid;
    // A body that parses as JSON gives the "HTTP n" line, and its message is shown if it is
    // non-empty text. `[0]` parses but is no object, so it gives kNotSent and not kNetwork.
    // Success needs the number 0 as code: "0" as text is refused even with HTTP 200.
    const Row rows[] = {
        {"refused with a message", Fault::status(409, R"({"code":3001,"message":"设备离线，无法重启"})"),
         u"设备离线，无法重启"_s, request + u" HTTP 409"_s},
        {"refused without a message", Fault::status(500, R"({"code":1500})"), kNotSent, request + u" HTTP 500"_s},
        {"an empty message", Fault::status(503, R"({"code":1503,"message":""})"), kNotSent, request + u" HTTP 503"_s},
        {"a message that is no text", Fault::status(400, R"({"code":1400,"message":7})"), kNotSent,
         request + u" HTTP 400"_s},
        {"200 with another code", Fault::status(200, R"({"code":1003,"message":"该设备未绑定到本账号"})"),
         u"该设备未绑定到本账号"_s, request + u" HTTP 200"_s},
        {"200 with the code as text", Fault::status(200, R"({"code":"0","rid":"x"})"), kNotSent,
         request + u" HTTP 200"_s},
        {"200 with no object", Fault::status(200, R"([0])"), kNotSent, request + u" HTTP 200"_s},
        {"a body that is no JSON", Fault::notJson(502), kNetwork, request + u" failed: "_s},
        {"200 and no JSON", Fault::notJson(200), kNetwork, request + u" failed: "_s},
        {"no connection", Fault::drop(), kNetwork, request + u" failed: "_s},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        CloudClients::resetForTests();
        // Several rows expect the same "HTTP 200" line, so one left over from the row before would
        // let the check pass wrongly.
        LogBuffer::resetForTests();
        sim().clearFaults();
        sim().clearJournal();
        sim().addFault(kRebootPath, row.fault);
        const RebootRequestResult result = runTask(DeviceRebootApi::request(kDeviceRebootApiUid));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, row.message);
        // Exactly one entry, even after a drop or a 5xx: a failed reboot request is not repeated
        // by itself.
        EXPECT_EQ(sim().journal(kRebootPath).size(), 1);
        EXPECT_TRUE(printed(row.line)) << printedLines().join(u'\n').toStdString();
        // Failure lines read "[REBOOT] request uid=", which does not contain "requested", so this
        // matches the success line alone.
        EXPECT_FALSE(printed(u"[REBOOT] requested"_s));
    }
}

TEST_F(DeviceRebootApiTest, SignedOutNothingIsSent) {
    AppAuthApi::setCurrent(std::nullopt);
    const RebootRequestResult result = runTask(DeviceRebootApi::request(kDeviceRebootApiUid));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, u"请先登录"_s);
    EXPECT_EQ(runTask(DeviceRebootApi::status(kDeviceRebootApiUid)), std::nullopt);
    // Read without a path, the journal covers both calls at once.
    EXPECT_TRUE(sim().journal().isEmpty());
}

TEST_F(DeviceRebootApiTest, TheDeviceNumberStaysOnePathSegment) {
    // Left raw, the slashes would add segments, `..` could climb out of the path, `?` would begin
    // a query and `#` a fragment. Encoded, `/` becomes %2F, `?` %3F and `#` %23, while the dots
    // stay as they are.
    const QString odd = u"AB/../x?y#z"_s;
    runTask(DeviceRebootApi::request(odd));
    runTask(DeviceRebootApi::status(odd));
    const auto sent = sim().journal();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].target, "/api/app/device/AB%2F..%2Fx%3Fy%23z/reboot");
    EXPECT_EQ(sent[1].target, "/api/app/device/AB%2F..%2Fx%3Fy%23z/reboot/status");
}

TEST_F(DeviceRebootApiTest, TheStatusIsTheStateWordOrNone) {
    struct Row {
        const char *why;
        std::optional<QJsonValue> scripted;  // the route's answer with this "state"
        std::optional<Fault> fault;          // instead of the route's answer
        // An empty word is still a state and differs from nullopt, which means no usable answer.
        std::optional<QString> state;
    };
    const Row rows[] = {
        {"confirmed", QJsonValue(u"confirmed"_s), std::nullopt, u"confirmed"_s},
        {"a word the client does not know", QJsonValue(u"rebooting"_s), std::nullopt, u"rebooting"_s},
        {"an empty word", QJsonValue(u""_s), std::nullopt, u""_s},
        {"null", QJsonValue(QJsonValue::Null), std::nullopt, std::nullopt},
        {"a number", QJsonValue(3), std::nullopt, std::nullopt},
        {"no state", QJsonValue(QJsonValue::Undefined), std::nullopt, std::nullopt},
        {"another status", std::nullopt, Fault::status(500, R"({"code":0,"state":"done"})"), std::nullopt},
        {"no JSON", std::nullopt, Fault::notJson(200), std::nullopt},
        {"no object", std::nullopt, Fault::status(200, R"(["done"])"), std::nullopt},
        {"no connection", std::nullopt, Fault::drop(), std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        CloudClients::resetForTests();
        LogBuffer::resetForTests();
        sim().clearFaults();
        sim().clearJournal();
        // Each row sets either `scripted` or `fault`, so just one of these two lines acts.
        if (row.scripted) store().scriptStates(kDeviceRebootApiUid, {*row.scripted});
        if (row.fault) sim().addFault(kStatusPath, *row.fault);
        EXPECT_EQ(runTask(DeviceRebootApi::status(kDeviceRebootApiUid)), row.state);
        // Asked every few seconds: a failure is not worth a line each time.
        EXPECT_FALSE(printed(u"[REBOOT]"_s)) << printedLines().join(u'\n').toStdString();
    }
    // The journal was cleared at the start of each row, so this is the request of the last one,
    // whose connection was dropped.
    const auto sent = sim().journal(kStatusPath);
    ASSERT_FALSE(sent.isEmpty());
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token.toUtf8());
    // The GET carries no body; nullopt means the header is absent, not empty.
    EXPECT_EQ(sent[0].header("Content-Type"), std::nullopt);
}

TEST_F(DeviceRebootApiTest, EachCallEndsAtItsTimeLimitOnTheAppClock) {
    // A hung route gives no answer, so only the time limit can end the call.
    sim().addFault(kRebootPath, Fault::hang());
    sim().addFault(kStatusPath, Fault::hang());

    const auto requested = begin(DeviceRebootApi::request(kDeviceRebootApiUid));
    ASSERT_TRUE(waitUntil([&] { return sim().journal(kRebootPath).size() == 1; }));
    clock.advance(DeviceRebootApi::kRequestTimeoutMs - 1);
    // Gives a call that ended 1 ms too early the chance to show it; without this the next check
    // would prove little.
    pumpEvents(20);
    EXPECT_FALSE(requested->has_value());
    clock.advance(1);
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(waitUntil([&] { return requested->has_value(); }));
    EXPECT_FALSE((*requested)->ok);
    EXPECT_EQ((*requested)->message, kNetwork);
    EXPECT_TRUE(printed(u"[REBOOT] request uid="_s + kDeviceRebootApiUid + u" failed: "_s));

    const auto asked = begin(DeviceRebootApi::status(kDeviceRebootApiUid));
    ASSERT_TRUE(waitUntil([&] { return sim().journal(kStatusPath).size() == 1; }));
    clock.advance(DeviceRebootApi::kStatusTimeoutMs - 1);
    pumpEvents(20);
    EXPECT_FALSE(asked->has_value());
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return asked->has_value(); }));
    // The first star opens the shared box and the second its outer optional, leaving the state
    // itself, which is none after a timeout.
    EXPECT_EQ(**asked, std::nullopt);
}

}  // namespace
