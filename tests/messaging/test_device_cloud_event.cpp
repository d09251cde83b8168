/*
 * Feeds fixture messages to the device cloud parser and compares the event or refusal, the hooks
 * called and the lines printed with what the fixture expects; separate tests cover type names,
 * topic kinds, a throwing hook and the masking of secrets. A fixture goes from readFixture through
 * payloadOf to the parser, and eventFields turns the result back into JSON so that differences can
 * compare it by key. Hooks, log buffer, log mask and message diagnostics are process-wide state,
 * so tests reset them before use, and runMessage empties the log buffer before each parse.
 */
#include "messaging/device_cloud_event.h"

#include "core/app_log.h"
#include "core/file_logger.h"
#include "core/log_buffer.h"
#include "core/ordered_json.h"
#include "entry/app_entry.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <optional>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

// GoogleTest prints a std::string as readable text when a comparison fails, so QString values are
// converted before they are compared or streamed.
std::string str(const QString &s) { return s.toStdString(); }

// ---- the event as JSON, for comparing with a fixture ------------------------------

template <typename T>
void putIf(OrderedJson &o, const char *key, const std::optional<T> &v) {
    // An unset optional adds no key, which keeps "not set" apart from a set false or 0: online set
    // to false gives "online":false, online unset gives nothing.
    if (v) o.insert(QString::fromUtf8(key), OrderedJson(*v));
}

// Unlike putIf, an unset number still yields a value, so its key stays in the nested object and a
// fixture has to name it there.
OrderedJson optInt(const std::optional<qint64> &v) { return v ? OrderedJson(*v) : OrderedJson(); }

// The result is compared as one value under the key wifi, so a single differing member reports
// both whole objects.
OrderedJson wifiStatusJson(const AppWifiStatus &w) {
    return OrderedJson(OrderedJson::Object{{u"en"_s, w.en},   {u"st"_s, w.st}, {u"ssid"_s, w.ssid},
                                           {u"ch"_s, optInt(w.ch)}, {u"sta"_s, w.sta}, {u"ip"_s, w.ip},
                                           {u"pol"_s, optInt(w.pol)}});
}

OrderedJson backupJson(const AppBackupStatus &b) {
    return OrderedJson(OrderedJson::Object{{u"ok"_s, b.ok}, {u"on"_s, b.on},   {u"st"_s, b.st},
                                           {u"why"_s, b.why}, {u"q"_s, b.q},   {u"n"_s, b.n},
                                           {u"fmb"_s, b.fmb}, {u"last"_s, b.last}, {u"slow"_s, b.slow}});
}

// psk and local_code are written as they are: masking belongs to log lines, and the event is
// expected to keep the real values.
OrderedJson wifiCfgJson(const AppWifiCfg &c) {
    return OrderedJson(OrderedJson::Object{
        {u"local_sid"_s, optInt(c.local_sid)}, {u"local_code"_s, c.local_code}, {u"built"_s, c.built},
        {u"en"_s, c.en}, {u"ssid"_s, c.ssid}, {u"psk"_s, c.psk}, {u"ch"_s, optInt(c.ch)}, {u"st"_s, c.st},
        {u"err"_s, c.err}, {u"pol"_s, optInt(c.pol)}, {u"ok"_s, c.ok}, {u"why"_s, c.why}});
}

// Every field that is not none, by its name; the flags retained and pushed
// only when true. Type, topic, payload and receivedAt are checked apart.
OrderedJson eventFields(const AppDeviceCloudEvent &e) {
    // Starting from an object makes an event with nothing set equal to the empty object that
    // runMessage uses when a fixture names no fields.
    OrderedJson o = OrderedJson::object();
    putIf(o, "uid", e.uid);
    putIf(o, "capacity_mb", e.capacity_mb);
    if (e.bridge_mode) o.insert(u"bridge_mode"_s, toString(*e.bridge_mode));
    if (e.bridge_prefer) o.insert(u"bridge_prefer"_s, toString(*e.bridge_prefer));
    putIf(o, "seq", e.seq);
    putIf(o, "mcu_session_id", e.mcu_session_id);
    putIf(o, "vehicle_model", e.vehicle_model);
    putIf(o, "mcu_version", e.mcu_version);
    putIf(o, "mcu_build_time", e.mcu_build_time);
    putIf(o, "py_version", e.py_version);
    putIf(o, "py_build_time", e.py_build_time);
    putIf(o, "online", e.online);
    putIf(o, "mcu_online", e.mcu_online);
    putIf(o, "server_session_id", e.server_session_id);
    putIf(o, "tf_present", e.tf_present);
    putIf(o, "usb_present", e.usb_present);
    putIf(o, "disk_warn", e.disk_warn);
    // A fixture must leave the key out when the flag is false; spelling out false would be
    // reported as "retained: expected false, got (none)".
    if (e.retained) o.insert(u"retained"_s, true);
    putIf(o, "up_job", e.up_job);
    putIf(o, "up_sent", e.up_sent);
    putIf(o, "up_total", e.up_total);
    putIf(o, "up_kbps", e.up_kbps);
    putIf(o, "up_progress", e.up_progress);
    putIf(o, "csq", e.csq);
    putIf(o, "monitor_state", e.monitor_state);
    if (e.pushed) o.insert(u"pushed"_s, true);
    putIf(o, "monitor_codec", e.monitor_codec);
    putIf(o, "live_ready", e.live_ready);
    putIf(o, "live_prebuf_kb", e.live_prebuf_kb);
    putIf(o, "tl_st", e.tl_st);
    putIf(o, "tl_cm", e.tl_cm);
    putIf(o, "tl_name", e.tl_name);
    putIf(o, "tl_cpos", e.tl_cpos);
    putIf(o, "tl_pts", e.tl_pts);
    putIf(o, "rp", e.rp);
    putIf(o, "cmd_ack", e.cmd_ack);
    putIf(o, "cmd_last", e.cmd_last);
    putIf(o, "cmd_ack_sid", e.cmd_ack_sid);
    putIf(o, "live_owner", e.live_owner);
    putIf(o, "dl_owner", e.dl_owner);
    putIf(o, "req_id", e.req_id);
    putIf(o, "source", e.source);
    putIf(o, "total_files", e.total_files);
    putIf(o, "page", e.page);
    putIf(o, "eof", e.eof);
    // A set but empty list is still written as [], so an empty file page is distinct from an event
    // without a page.
    if (e.files) {
        OrderedJson files = OrderedJson::array();
        for (const OrderedJson &f : *e.files) files.append(f);
        o.insert(u"files"_s, files);
    }
    if (e.outline) {
        OrderedJson rows = OrderedJson::array();
        for (const TeslaOutlineRow &row : *e.outline) rows.append(row.toJson());
        o.insert(u"outline"_s, rows);
    }
    putIf(o, "kind", e.kind);
    if (e.wifi_cfg) o.insert(u"wifi_cfg"_s, wifiCfgJson(*e.wifi_cfg));
    if (e.wifi) o.insert(u"wifi"_s, wifiStatusJson(*e.wifi));
    if (e.bk) o.insert(u"bk"_s, backupJson(*e.bk));
    return o;
}

// Field by field, in any order; a field on one side only is a difference.
QStringList differences(const OrderedJson &expected, const OrderedJson &actual) {
    QStringList out;
    // The union of both key sets, expected keys first and without repeats, so a differing key is
    // reported once.
    QStringList keys = expected.keys();
    for (const QString &k : actual.keys())
        if (!keys.contains(k)) keys.append(k);
    for (const QString &k : keys) {
        const OrderedJson *want = expected.find(k);
        const OrderedJson *got = actual.find(k);
        // A missing key is a null pointer here, so an expected null does not match an absent
        // field. For example, expected {"seq":5} against {"seq":6,"eof":true} gives "seq: expected
        // 5, got 6" and "eof: expected (none), got true".
        if (want && got && *want == *got) continue;
        out << k + u": expected "_s + (want ? QString::fromUtf8(want->toJson()) : u"(none)"_s) + u", got "_s +
                   (got ? QString::fromUtf8(got->toJson()) : u"(none)"_s);
    }
    return out;
}

// ---- fixtures ---------------------------------------------------------------------

QString fixturesDir() { return QStringLiteral(RAVO_MESSAGING_FIXTURES); }

// Throws because GoogleTest's ASSERT macros cannot be used in a function that returns a value. The
// exception ends the running test, so the fixture files after a broken one are not tried.
OrderedJson readFixture(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    QString error;
    const std::optional<OrderedJson> json = OrderedJson::parse(f.readAll(), &error);
    if (!json || !json->isObject()) throw std::runtime_error("not a fixture object: " + str(path + u' ' + error));
    return *json;
}

// The message text of a fixture: "payload" as it is, "payload_json" written
// compactly in its own key order, or "payload_utf8_hex" decoded the way the
// MQTT session decodes the bytes of a message.
QString payloadOf(const OrderedJson &c) {
    // The first key found wins, in this order. The hex form can hold bytes that are not valid
    // UTF-8, which a JSON text cannot; fromHex skips characters that are not hex digits, so the
    // bytes may be spaced apart.
    if (const OrderedJson *p = c.find(u"payload"_s)) return p->toString();
    if (const OrderedJson *p = c.find(u"payload_json"_s)) return QString::fromUtf8(p->toJson());
    if (const OrderedJson *p = c.find(u"payload_utf8_hex"_s))
        return QString::fromUtf8(QByteArray::fromHex(p->toString().toLatin1()));
    throw std::runtime_error("fixture without payload");
}

// Uploads keep the uid of each call in call order, so number, order and argument can all be
// checked; feedback calls carry no argument and are only counted.
struct HookCalls {
    QStringList uploads;
    int feedback = 0;
};

HookCalls g_hooks;

// The lines printed since the log buffer was last reset.
QStringList loggedLines() { return LogBuffer::snapshot(); }

// Counts lines, not occurrences: a line that holds the text twice adds one.
int countContaining(const QStringList &lines, const QString &needle) {
    int n = 0;
    for (const QString &l : lines) n += l.contains(needle) ? 1 : 0;
    return n;
}

class DeviceCloudEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeviceMessageDiagnostics::resetForTests();
        LogBuffer::resetForTests();
        LogMask::resetForTests();
        g_hooks = {};
        DeviceMessageHooks::onUploadAppLog = [](const QString &uid) { g_hooks.uploads << uid; };
        DeviceMessageHooks::onFeedbackReply = [] { ++g_hooks.feedback; };
    }
    void TearDown() override {
        // The hooks are static and outlive the test object. Clearing them keeps later tests,
        // including those not built on this class, from recording into g_hooks.
        DeviceMessageHooks::onUploadAppLog = nullptr;
        DeviceMessageHooks::onFeedbackReply = nullptr;
        DeviceMessageDiagnostics::resetForTests();
        LogBuffer::resetForTests();
    }

    // One message of a fixture (a case, or a step of a sequence) on the
    // current clock: its event or refusal, the hooks it called and the
    // lines it printed.
    void runMessage(const QString &where, const OrderedJson &c) {
        SCOPED_TRACE(str(where));
        LogBuffer::resetForTests();
        // g_hooks keeps growing over the steps and files of one test, so this copy marks where the
        // message starts. With three uploads recorded before, mid(3) below yields just the new
        // ones.
        const HookCalls hooksBefore = g_hooks;
        const QString topic = c.value(u"topic"_s).toString(u"devices/D1/up/status"_s);
        const bool retained = c.value(u"retained"_s).toBool(false);
        const QString payload = payloadOf(c);
        // receivedAt is compared for equality with this value, which needs a clock that stands
        // still during the parse; the caller's FakeClock moves only through advance.
        const QDateTime now = AppClock::localNow();

        const AppDeviceCloudParseResult result = parseAppDeviceCloudEvent(payload, topic, retained);
        // Taken right after the parse, so the counts below cover this message alone.
        const QStringList lines = loggedLines();

        const OrderedJson &expect = c.value(u"expect"_s);
        // A step may leave expect out: it then just prepares state for later steps, while its
        // hooks and log lines are still checked below.
        if (expect.isString()) {
            // A failing ASSERT leaves only runMessage. The remaining checks of this message are
            // skipped, and the caller goes on with the next step or file.
            ASSERT_EQ(str(expect.toString()), "rejected") << "fixture's expect text";
            EXPECT_TRUE(result.rejected()) << "expected a refusal, got "
                                           << (result.event ? str(toString(result.event->type)) : "");
            EXPECT_FALSE(result.rejection.isEmpty());
            EXPECT_EQ(countContaining(lines, u"[APP-EVENT] rejected"_s), 1) << str(lines.join(u'\n'));
        } else if (expect.isObject()) {
            ASSERT_FALSE(result.rejected()) << "refused: " << str(result.rejection);
            const AppDeviceCloudEvent &e = *result.event;
            EXPECT_TRUE(result.rejection.isEmpty());
            EXPECT_EQ(countContaining(lines, u"[APP-EVENT] rejected"_s), 0);
            EXPECT_EQ(str(toString(e.type)), "AppDeviceCloudEventType." + str(expect.value(u"type"_s).toString()));
            EXPECT_EQ(str(e.topic), str(topic));
            // payload_out is needed only where the event should carry a text other than the one
            // passed in; without it the payload must come through unchanged.
            EXPECT_EQ(str(e.payload), str(c.value(u"payload_out"_s).toString(payload)));
            EXPECT_EQ(e.receivedAt, now);
            // With no fields named, the empty object makes each field the event does set a
            // difference, so a fixture that gives only a type also asserts that nothing else was
            // filled in.
            OrderedJson fields = expect.value(u"fields"_s);
            if (fields.isNull()) fields = OrderedJson::object();
            for (const QString &d : differences(fields, eventFields(e))) ADD_FAILURE() << str(d);
        } else if (!expect.isNull()) {
            ADD_FAILURE() << "fixture's expect is neither \"rejected\" nor an object";
        }

        // Hooks: exactly the calls the fixture names, none otherwise.
        QStringList wantUploads;
        for (const OrderedJson &u : c.value(u"upload_app_log"_s).toArray()) wantUploads << u.toString();
        EXPECT_EQ(g_hooks.uploads.mid(hooksBefore.uploads.size()), wantUploads);
        EXPECT_EQ(g_hooks.feedback - hooksBefore.feedback, c.value(u"feedback_reply"_s).toInteger(0));

        // Each text must appear in exactly one line, so a message logged twice fails just as a
        // missing one does.
        for (const OrderedJson &want : c.value(u"log"_s).toArray())
            EXPECT_EQ(countContaining(lines, want.toString()), 1)
                << "line " << str(want.toString()) << " in:\n" << str(lines.join(u'\n'));
        for (const OrderedJson &unwanted : c.value(u"no_log"_s).toArray())
            EXPECT_EQ(countContaining(lines, unwanted.toString()), 0)
                << "no line " << str(unwanted.toString()) << " in:\n" << str(lines.join(u'\n'));
    }
};

// Every fixture file is one case: a single message with the topic it came
// on, its retained flag and the expected event (or "rejected"), or a
// sequence of messages with clock steps in between, on a fresh diagnostic
// state.
TEST_F(DeviceCloudEventTest, FixtureTable) {
    const QFileInfoList files = QDir(fixturesDir()).entryInfoList({u"*.json"_s}, QDir::Files, QDir::Name);
    // Guards against a wrong directory: an empty listing would let the loop below pass without
    // testing anything.
    ASSERT_GE(files.size(), 40) << "fixtures missing in " << str(fixturesDir());
    for (const QFileInfo &file : files) {
        SCOPED_TRACE(str(file.fileName()));
        // SetUp runs once for the whole table, so the state is cleared again for each file. The
        // steps within a file share it, along with one clock.
        DeviceMessageDiagnostics::resetForTests();
        FakeClock clock;
        const OrderedJson fixture = readFixture(file.filePath());
        if (const OrderedJson *steps = fixture.find(u"steps"_s)) {
            // An empty sequence would run no message and pass unnoticed.
            ASSERT_TRUE(steps->isArray() && steps->size() > 0);
            int index = 0;
            for (const OrderedJson &step : steps->toArray()) {
                // The clock moves before the message is parsed, so advance_ms is the gap since the
                // previous step.
                clock.advance(step.value(u"advance_ms"_s).toInteger(0));
                runMessage(file.fileName() + u" step "_s + QString::number(++index), step);
            }
        } else {
            ASSERT_TRUE(fixture.contains(u"expect"_s)) << "a single case names its expected result";
            runMessage(file.fileName(), fixture);
        }
    }
}

TEST_F(DeviceCloudEventTest, TypeTextFormsFollowTheDeclaredOrder) {
    // The index is cast to the enum, so the position here must equal the enumerator's value. A
    // type inserted in the middle needs its name at the same place.
    const char *names[] = {"online",      "bridgeModeUpdated", "tfInserted",      "tfRemoved", "usbInserted", "usbRemoved",
                           "mcuPresence", "filelistPage",      "filelistOutline", "wifiCfg",   "unknown"};
    for (int i = 0; i < int(std::size(names)); ++i)
        EXPECT_EQ(str(toString(AppDeviceCloudEventType(i))), std::string("AppDeviceCloudEventType.") + names[i]);
}

TEST_F(DeviceCloudEventTest, TopicKindIsThePartAfterTheDeviceId) {
    // Only the root and the device id are cut off, so "up/down/push" keeps its slashes and is not
    // taken for "down/push". An empty id, a missing rest or another root gives an empty kind.
    const std::pair<const char *, const char *> cases[] = {
        {"devices/ABC/up/status", "up/status"},
        {"devices/ABC/down/push", "down/push"},
        {"devices/ABC/up/down/push", "up/down/push"},
        {"devices//down/push", ""},
        {"devices/ABC", ""},
        {"local/ABC/down/push", ""},
        {"", ""},
    };
    for (const auto &[topic, kind] : cases) EXPECT_EQ(str(deviceTopicKind(QString::fromUtf8(topic))), kind) << topic;
}

// A hook that fails is reported through the error guard; the message is
// still delivered and nothing escapes the parser.
TEST_F(DeviceCloudEventTest, FailingHookDoesNotLoseTheMessage) {
    // Replaces the counting hook from SetUp for this test; TearDown clears it.
    DeviceMessageHooks::onFeedbackReply = [] { throw std::runtime_error("hook broke"); };
    const AppDeviceCloudParseResult r =
        parseAppDeviceCloudEvent(u"{\"msg_type\":\"feedback_reply\",\"uid\":\"U\"}"_s, u"devices/D/down/push"_s);
    ASSERT_FALSE(r.rejected());
    // A feedback reply has no event type of its own: it arrives as unknown, which is not a
    // refusal, and its uid is still read.
    EXPECT_EQ(r.event->type, AppDeviceCloudEventType::unknown);
    EXPECT_EQ(r.event->uid, u"U"_s);
}

// ---- masking of secrets in logged lines -----------------------------------------------

TEST(LogMaskSecrets, MasksSecretMembersInEveryForm) {
    LogMask::resetForTests();
    // Each pair is a line and its masked form, with C++ escapes on top of the JSON ones. In the
    // second pair the escaped quote inside the value must not end it, or the tail of the secret
    // would stay visible. A bare number such as 482913 becomes a quoted "***", so the line remains
    // valid JSON.
    const std::pair<QString, QString> cases[] = {
        {u"{\"psk\":\"hunter22\"}"_s, u"{\"psk\":\"***\"}"_s},
        {u"{\"psk\" : \"a\\\"b\\\\c\",\"en\":1}"_s, u"{\"psk\" : \"***\",\"en\":1}"_s},
        {u"{\"local_code\":482913,\"k\":\"0123abcd\"}"_s, u"{\"local_code\":\"***\",\"k\":\"***\"}"_s},
        {u"{\"password\":\"pw\",\"token\":\"t0k\",\"user_token\":\"ut\",\"Token\":\"T\"}"_s,
         u"{\"password\":\"***\",\"token\":\"***\",\"user_token\":\"***\",\"Token\":\"***\"}"_s},
        // Cut off inside the value: masked to the end.
        {u"payload={\"psk\":\"abcdef"_s, u"payload={\"psk\":\"***\""_s},
        // JSON carried as a text inside JSON.
        {u"{\"status\":\"{\\\"psk\\\":\\\"se\\\\\\\"cret\\\",\\\"k\\\":\\\"kk\\\"}\"}"_s,
         u"{\"status\":\"{\\\"psk\\\":\\\"***\\\",\\\"k\\\":\\\"***\\\"}\"}"_s},
        {u"get k=abcd psk=pw1234 local_code=5555&x=1 password=p;token=t"_s,
         u"get k=*** psk=*** local_code=***&x=1 password=***;token=***"_s},
        // Names that merely end like a secret's stay.
        {u"pk=12 ik=3 tl_k=4 {\"tl_k\":5,\"kk\":6,\"kc\":\"a\"}"_s, u"pk=12 ik=3 tl_k=4 {\"tl_k\":5,\"kk\":6,\"kc\":\"a\"}"_s},
        // Objects and null are not values to hide.
        {u"{\"k\":{\"a\":1},\"psk\":null}"_s, u"{\"k\":{\"a\":1},\"psk\":\"***\"}"_s},
        // What was masked before still is.
        {u"GET /x?user_token=abc&t=def Bearer xyz"_s, u"GET /x?user_token=***&t=*** Bearer ***"_s},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(str(LogMask::apply(in)), str(out)) << str(in);
}

// The parser's own lines and the incoming-message line of a session go
// through the print hook to the log file: no secret reaches it, while the
// event still carries the payload as it came.
TEST(DeviceMessageSecrets, NeverReachTheLogFileButStayInThePayload) {
    // Declared first, so both are in place before the logger starts and last until after the
    // resets at the end.
    TempHome home;
    FakeClock clock;
    FileLogger::resetForTests();
    LogBuffer::resetForTests();
    LogMask::resetForTests();
    DeviceMessageDiagnostics::resetForTests();
    ASSERT_TRUE(FileLogger::init());

    const QString status =
        u"{\"uid\":\"U1\",\"mcu_version\":\"1.0\",\"local_code\":\"PAIR9731\",\"k\":\"P2PKEY5544\","
        "\"wifi\":{\"en\":true,\"ssid\":\"car\",\"psk\":\"HOTSPOT-PW-77\"}}"_s;
    const QString presence = u"{\"msg_type\":\"mcu_presence\",\"mcu_online\":true,\"status\":"_s + status + u"}"_s;
    // The same status carried as a JSON string: each quote gets a backslash, so {"uid" becomes
    // {\"uid\" and masking has to recognise member names between escaped quotes.
    const QString presenceQuoted =
        u"{\"msg_type\":\"mcu_presence\",\"mcu_online\":true,\"status\":\"%1\"}"_s.arg(
            QString(status).replace(u"\""_s, u"\\\""_s));
    // The text in seq gets this message refused, so the refusal line is tested for secrets too,
    // with local_code as a number this time.
    const QString refused = u"{\"seq\":\"x\",\"psk\":\"HOTSPOT-PW-77\",\"k\":\"P2PKEY5544\",\"local_code\":88123377}"_s;

    for (const QString &payload : {status, presence, presenceQuoted, refused}) {
        const AppDeviceCloudParseResult r = parseAppDeviceCloudEvent(payload, u"devices/D1/up/status"_s);
        if (r.event) {
            EXPECT_EQ(str(r.event->payload), str(payload));
        }
        // As the session logs each incoming message.
        appPrint(u"[MQTT] <- devices/D1/up/status "_s + payload);
    }
    // The file is read back directly below, so pending lines have to be written out first.
    FileLogger::flushNow();

    QFile file(FileLogger::currentPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray log = file.readAll();
    // These two lines prove that parsed and refused messages really reached the file; in an empty
    // log the search for secrets would succeed without showing anything.
    ASSERT_TRUE(log.contains("[APP-EVENT] parsed mcuPresence")) << log.constData();
    ASSERT_TRUE(log.contains("[APP-EVENT] rejected")) << log.constData();
    for (const char *secret : {"HOTSPOT-PW-77", "PAIR9731", "P2PKEY5544", "88123377"})
        EXPECT_FALSE(log.contains(secret)) << secret << " in:\n" << log.constData();
    FileLogger::resetForTests();
    LogBuffer::resetForTests();
    DeviceMessageDiagnostics::resetForTests();
}

}  // namespace
