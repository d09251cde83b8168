// The stand-in's device bootstrap: what a bound account gets, the refusals,
// and the scripted replies tests use for the client's error paths.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace cloudsim;
using namespace Qt::Literals::StringLiterals;

namespace {

// The uid below is also spelled out in raw JSON bodies, in the log upload URL and, lower-cased and
// shortened, in the expected MQTT client id. Changing it here alone breaks those tests.
const QString kCloudsimBootstrapPhone = u"13800138000"_s;
const QString kOther = u"13900139000"_s;
const QString kCloudsimBootstrapUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kPath = u"/api/app/device/bootstrap"_s;

// Each test gets a cloud with two accounts and one device, bound only to the first, so the second
// account can play the stranger. The bootstrap() helpers send the real HTTP request; sim()
// supplies the expected values and lets a test alter accounts, device records, broker settings or
// scripted faults between requests.
class CloudSimBootstrap : public ::testing::Test {
protected:
    void SetUp() override {
        token = sim().addUser(account(kCloudsimBootstrapPhone)).toLatin1();
        otherToken = sim().addUser(account(kOther)).toLatin1();
        // The tests here only check that this address is reported back; none of them connects to
        // it.
        sim().setBroker(u"127.0.0.1"_s, 18883, true);
        // Only the device id is set, so client id, topics, features, build and credentials come
        // from the service's defaults, which the first test checks.
        DeviceMqtt d;
        d.deviceId = u"dev42"_s;
        sim().bindDevice(kCloudsimBootstrapPhone, kCloudsimBootstrapUid, d);
    }
    static SimUser account(const QString &phone) {
        SimUser u;
        u.phone = phone;
        u.password = u"secret1"_s;
        return u;
    }
    CloudSim &sim() { return cloud.sim(); }
    // Taking raw bytes lets tests send broken bodies. An empty bearer leaves the Authorization
    // header out altogether instead of sending an empty one.
    SimReply bootstrap(const QByteArray &body, const QByteArray &bearer) {
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
        if (!bearer.isEmpty()) headers.append({"Authorization", "Bearer " + bearer});
        return client.send(cloud.url(kPath), "POST", body, headers);
    }
    // The compact form matters: the journal check compares the body byte for byte with
    // {"uid":"..."} and would fail on indented JSON.
    SimReply bootstrap(const QString &uid = kCloudsimBootstrapUid) {
        return bootstrap(QJsonDocument(QJsonObject{{u"uid"_s, uid}}).toJson(QJsonDocument::Compact), token);
    }

    CloudSimInstance cloud;
    SimClient client;
    QByteArray token;
    QByteArray otherToken;
};

TEST_F(CloudSimBootstrap, BoundAccountGetsBrokerCredentialsTopicsAndBuild) {
    const SimReply r = bootstrap();
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(r.code(), 0);
    // This looks at the raw bytes because a parsed QJsonObject sorts its keys and loses the order
    // sent. Plain sorting would put "build" ahead of "code", so the check shows that code and
    // message are written first.
    EXPECT_TRUE(r.body.startsWith(R"({"code":0,"message":"ok",)")) << r.body.toStdString();
    const QJsonObject o = r.json();

    const MqttCredentials app = sim().appMqttCredentials(kCloudsimBootstrapPhone);
    EXPECT_FALSE(app.username.isEmpty());
    EXPECT_FALSE(app.password.isEmpty());
    const QJsonObject mqtt = o.value(u"mqtt"_s).toObject();
    EXPECT_EQ(mqtt.value(u"host"_s).toString(), u"127.0.0.1"_s);
    EXPECT_EQ(mqtt.value(u"port"_s).toInt(), 18883);
    // Comparing with a JSON true, and not through toBool(), also rejects a reply where the member
    // has another type.
    EXPECT_EQ(mqtt.value(u"tls"_s), QJsonValue(true));
    // The default client id is a fixed prefix plus the first 20 of the uid's 32 characters, in
    // lower case.
    EXPECT_EQ(mqtt.value(u"client_id"_s).toString(), u"ravo_vyr_app_0123456789abcdef0123"_s);
    EXPECT_EQ(mqtt.value(u"username"_s).toString(), app.username);
    EXPECT_EQ(mqtt.value(u"password"_s).toString(), app.password);
    EXPECT_EQ(o.value(u"device_id"_s).toString(), u"dev42"_s);

    const QJsonObject topics = o.value(u"topics"_s).toObject();
    // The topics are built from the device id dev42, and array comparison makes their order count.
    // The app listens to five up topics and down/push, and publishes only to down/cmd.
    EXPECT_EQ(topics.value(u"subscribe"_s).toArray(),
              QJsonArray({u"devices/dev42/up/status"_s, u"devices/dev42/up/event"_s, u"devices/dev42/up/filelist"_s,
                          u"devices/dev42/up/wifi"_s, u"devices/dev42/up/p2p"_s, u"devices/dev42/down/push"_s}));
    EXPECT_EQ(topics.value(u"publish"_s).toArray(), QJsonArray({u"devices/dev42/down/cmd"_s}));

    const QJsonObject build = o.value(u"build"_s).toObject();
    // Only presence is required of the build values. The key is printed on failure, as the loop
    // has no trace of its own.
    for (const char *key : {"py_version", "py_build_time", "mcu_version", "mcu_build_time", "vehicle_model"})
        EXPECT_FALSE(build.value(QString::fromLatin1(key)).toString().isEmpty()) << key;
    EXPECT_EQ(o.value(u"features"_s).toObject().value(u"p2p"_s), QJsonValue(true));

    // Credentials are per account and stable; the device has its own.
    EXPECT_EQ(bootstrap().json().value(u"mqtt"_s).toObject().value(u"password"_s).toString(), app.password);
    // SetUp gave the device no credentials, so non-empty values here show that binding filled them
    // in, separate from the account's.
    const DeviceMqtt *d = sim().deviceMqtt(kCloudsimBootstrapUid);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->device.username.isEmpty());
    EXPECT_FALSE(d->device.password.isEmpty());
    EXPECT_NE(d->device.username, app.username);
    // SetUp never touched boundUids itself; bindDevice added the uid to the account.
    EXPECT_TRUE(sim().user(kCloudsimBootstrapPhone)->boundUids.contains(kCloudsimBootstrapUid));

    // The journal keeps what the client sent.
    const QList<JournalEntry> sent = sim().journal(kPath);
    // The two entries are the two bootstrap() calls above, so another call added before this line
    // changes the count.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].body, QByteArray(R"({"uid":"0123456789ABCDEF0123456789ABCDEF"})"));
    EXPECT_EQ(sent[0].header("Authorization").value_or(QByteArray()), "Bearer " + token);
}

TEST_F(CloudSimBootstrap, Refusals) {
    // Appending to the list directly skips bindDevice, so this uid belongs to the account but has
    // no broker record. That is what leads to the 404 row.
    sim().user(kOther)->boundUids.append(u"FEDCBA9876543210FEDCBA9876543210"_s);  // bound, never registered
    const QByteArray uidBody = R"({"uid":"0123456789ABCDEF0123456789ABCDEF"})";
    struct Case {
        const char *name;
        QByteArray body;
        QByteArray bearer;
        int status;
        int code;
    };
    // A missing token is 403 tokenInvalid here, while the profile endpoint answers 401
    // notSignedIn. The uid must match exactly: a lower-case form or a leading blank counts as a
    // device that is not bound, and a uid that is absent or not a string is a bad request.
    const Case cases[] = {
        {"no token", uidBody, {}, 403, codes::tokenInvalid},
        {"unknown token", uidBody, "not-a-token", 403, codes::tokenInvalid},
        {"device of another account", uidBody, otherToken, 403, codes::deviceNotBound},
        {"device number not upper-cased", R"({"uid":"0123456789abcdef0123456789abcdef"})", token, 403,
         codes::deviceNotBound},
        {"device number with blanks", R"({"uid":" 0123456789ABCDEF0123456789ABCDEF"})", token, 403,
         codes::deviceNotBound},
        {"bound but not registered with the broker", R"({"uid":"FEDCBA9876543210FEDCBA9876543210"})", otherToken,
         404, codes::deviceNotRegistered},
        {"uid missing", "{}", token, 400, codes::badRequest},
        {"uid a number", R"({"uid":12})", token, 400, codes::badRequest},
        {"body not JSON", "uid=0123", token, 400, codes::badRequest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SimReply r = bootstrap(c.body, c.bearer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code(), c.code);
        EXPECT_FALSE(r.message().isEmpty());
        // A refusal must not hand out broker credentials.
        EXPECT_FALSE(r.json().contains(u"mqtt"_s));
    }

    // This comes after the table because the rows using this account's token need it enabled.
    sim().user(kCloudsimBootstrapPhone)->disabled = true;
    const SimReply disabled = bootstrap();
    EXPECT_EQ(disabled.status, 403);
    EXPECT_EQ(disabled.code(), codes::accountDisabled);

    // The account is disabled by now, yet a GET still gets 405, so the method is refused before
    // the account is looked at.
    EXPECT_EQ(client.get(cloud, kPath, token).status, 405);
}

// Tests of the client's error paths script the reply: a whole reply through
// a Fault, usually built from the real one and edited.
TEST_F(CloudSimBootstrap, ScriptedRepliesComeOnceThenTheRealOne) {
    // The payload comes straight from the service, without the code and message members that
    // edited() puts in front of it.
    const QJsonObject real = sim().bootstrapPayload(kCloudsimBootstrapPhone, kCloudsimBootstrapUid);
    // Copies the real payload into a fresh reply, lets the caller change it and returns the bytes,
    // so each scripted reply differs from a good one only by its edit.
    auto edited = [&](const std::function<void(QJsonObject &)> &edit) {
        QJsonObject o{{u"code"_s, 0}, {u"message"_s, u"ok"_s}};
        for (auto it = real.begin(); it != real.end(); ++it) o.insert(it.key(), it.value());
        edit(o);
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };
    struct Case {
        const char *name;
        Fault fault;
        int status;
        QByteArray body;  // expected verbatim
    };
    const QByteArray noMqtt = edited([](QJsonObject &o) { o.remove(u"mqtt"_s); });
    // value() returns a copy, so the shortened mqtt object has to be inserted again; removing the
    // port from m alone would change nothing in o.
    const QByteArray noPort = edited([](QJsonObject &o) {
        QJsonObject m = o.value(u"mqtt"_s).toObject();
        m.remove(u"port"_s);
        o.insert(u"mqtt"_s, m);
    });
    // This replaces the whole topics object, so the publish list disappears along with the other
    // subscriptions.
    const QByteArray statusOnly = edited([](QJsonObject &o) {
        o.insert(u"topics"_s, QJsonObject{{u"subscribe"_s, QJsonArray{u"devices/dev42/up/status"_s}}});
    });
    const QByteArray noTopics = edited([](QJsonObject &o) {
        o.remove(u"topics"_s);
        o.remove(u"device_id"_s);
    });
    const QByteArray page = "<html><body>502 Bad Gateway</body></html>";
    // Status and body appear once in the fault and once as the expectation, because a scripted
    // reply must arrive unchanged. The rows cover error statuses with and without usable JSON, and
    // 200 replies whose content is wrong or incomplete.
    const Case cases[] = {
        {"403 token invalid", Fault::status(403, R"({"code":1001,"message":"登录已失效"})"), 403,
         R"({"code":1001,"message":"登录已失效"})"},
        {"403 device unbound", Fault::status(403, R"({"code":1003,"message":"x"})"), 403,
         R"({"code":1003,"message":"x"})"},
        {"403 other code", Fault::status(403, R"({"code":1777})"), 403, R"({"code":1777})"},
        {"403 not JSON", Fault::notJson(403), 403, "<html><body><h1>Service Error</h1></body></html>"},
        {"502 page", Fault::notJson(502, page), 502, page},
        {"200 not JSON", Fault::notJson(200), 200, "<html><body><h1>Service Error</h1></body></html>"},
        {"200 JSON array", Fault::status(200, "[1,2]"), 200, "[1,2]"},
        {"200 code with message", Fault::status(200, R"({"code":5,"message":"设备维护中"})"), 200,
         R"({"code":5,"message":"设备维护中"})"},
        {"200 empty object", Fault::status(200, "{}"), 200, "{}"},
        {"no mqtt", Fault::status(200, noMqtt), 200, noMqtt},
        {"mqtt without port", Fault::status(200, noPort), 200, noPort},
        {"only the status topic", Fault::status(200, statusOnly), 200, statusOnly},
        {"no topics, no device id", Fault::status(200, noTopics), 200, noTopics},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fault f = c.fault;
        // The count of 1 limits the fault to one request. If it lasted longer, the second
        // bootstrap below would not get the real reply.
        sim().addFault("POST", kPath, f.count(1));
        const SimReply scripted = bootstrap();
        EXPECT_EQ(scripted.status, c.status);
        EXPECT_EQ(scripted.body, c.body);
        const SimReply next = bootstrap();
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.json().value(u"mqtt"_s).toObject(), real.value(u"mqtt"_s).toObject());
    }
}

TEST_F(CloudSimBootstrap, DeviceRecordShapesTheReply) {
    struct Case {
        const char *name;
        std::optional<QJsonValue> topics;
        bool hasTopics;
    };
    // The topics field has three states: unset, as in SetUp, gives the default lists; a value is
    // sent as it is, even if it is not an object; a value of Undefined leaves the member out of
    // the reply.
    const Case cases[] = {
        {"topics verbatim", QJsonObject{{u"subscribe"_s, QJsonArray{u""_s}}}, true},
        {"topics not an object", QJsonValue(u"devices/x"_s), true},
        {"topics left out", QJsonValue(QJsonValue::Undefined), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceMqtt d;
        d.deviceId = u"devX"_s;
        d.appClientId = u"custom_client"_s;
        d.topics = c.topics;
        d.features = {{u"p2p"_s, false}};
        d.build = {{u"vehicle_model"_s, u"byd_seal"_s}};
        // Binding the same uid again replaces the record, so dev42 gives way to devX and each row
        // starts from its own settings.
        sim().bindDevice(kCloudsimBootstrapPhone, kCloudsimBootstrapUid, d);
        const QJsonObject o = bootstrap().json();
        EXPECT_EQ(o.contains(u"topics"_s), c.hasTopics);
        if (c.hasTopics) {
            EXPECT_EQ(o.value(u"topics"_s), *c.topics);
        }
        EXPECT_EQ(o.value(u"device_id"_s).toString(), u"devX"_s);
        EXPECT_EQ(o.value(u"mqtt"_s).toObject().value(u"client_id"_s).toString(), u"custom_client"_s);
        // Features and build are taken whole, not merged with the defaults: the reply has
        // vehicle_model and none of the version fields.
        EXPECT_EQ(o.value(u"features"_s).toObject(), QJsonObject({{u"p2p"_s, false}}));
        EXPECT_EQ(o.value(u"build"_s).toObject(), QJsonObject({{u"vehicle_model"_s, u"byd_seal"_s}}));
    }

    // The device was bound before this change, yet the next reply shows the new broker, so the
    // address is read per request and not fixed at binding.
    sim().setBroker(u"127.0.0.2"_s, 1883, false);
    const QJsonObject mqtt = bootstrap().json().value(u"mqtt"_s).toObject();
    EXPECT_EQ(mqtt.value(u"host"_s).toString(), u"127.0.0.2"_s);
    EXPECT_EQ(mqtt.value(u"port"_s).toInt(), 1883);
    EXPECT_EQ(mqtt.value(u"tls"_s), QJsonValue(false));
}

// What the client's on-demand log upload sends arrives whole in the journal.
TEST_F(CloudSimBootstrap, LogUploadKeepsQueryHeadersAndBody) {
    // The line break and the non-ASCII text would expose any trimming or re-encoding on the way to
    // the journal.
    const QByteArray body = "line one\n第二行";
    const SimReply r = client.send(cloud.url(u"/api/app/log/upload?uid=0123456789ABCDEF0123456789ABCDEF&note=remote"_s),
                                   "POST", body,
                                   {{"Authorization", "Bearer " + token}, {"Content-Type", "text/plain; charset=utf-8"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), 0);
    // The journal is looked up by path alone; the query string is kept with the entry and read
    // through queryValue().
    const QList<JournalEntry> sent = sim().journal(u"/api/app/log/upload"_s);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].body, body);
    EXPECT_EQ(sent[0].queryValue(u"uid"_s), kCloudsimBootstrapUid);
    EXPECT_EQ(sent[0].queryValue(u"note"_s), u"remote"_s);
    EXPECT_EQ(sent[0].header("Content-Type").value_or(QByteArray()), "text/plain; charset=utf-8");

    // Without a bearer the upload is refused with 401, where bootstrap answers 403 to the same
    // omission.
    const SimReply anonymous = client.send(cloud.url(u"/api/app/log/upload?note=remote"_s), "POST", body, {});
    EXPECT_EQ(anonymous.status, 401);
}

}  // namespace
