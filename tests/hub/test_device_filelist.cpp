/*
 * Runs the file-list side of DeviceStorageApi from request to cached reply, with every outside
 * party replaced by a scripted one. A request may go to a small HTTP server on loopback, to a
 * recorded MQTT command or to a recorded presence frame, and the tests read back which of these
 * was used, the open request id, the stored pages and the printed log lines. DeviceStorageApi and
 * LogBuffer keep static state, so the fixture resets them around each test, and the table tests do
 * so again for each row. Time comes from a fake clock: a coroutine that waits has to be started,
 * left to arm its timer, and then be given the time by advancing the clock. The hotspot look-up
 * runs on a worker thread, so tests wait for its effect and don't assume it has finished.
 */
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hub/device_filelist.h"
#include "hub/device_health_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "library/filelist_disk_cache.h"
#include "messaging/app_mqtt_session.h"
#include "support/held_call.h"
#include "support/hotspot_subnet.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/stub_mqtt_session.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <deque>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The transport test spells this uid out inside the log lines it expects, so changing it here
// means changing those lines too.
const QString kDeviceFilelistUid = u"0123456789ABCDEF0123456789ABCDEF"_s;

// The arguments of one accepted filelist command, kept so that tests can compare the id, page and
// medium with the open request.
struct FilelistCommand {
    qint64 page;
    QString requestId;
    QString source;
};

// A device session that records what the hub asks of it.
class FakeSession : public StubMqttSession {
public:
    using StubMqttSession::StubMqttSession;

    bool commandLinkUp = true;  // the session's own MQTT link for commands
    QList<FilelistCommand> commands;
    QList<AppPresenceState> states;
    std::deque<bool> presenceResults;  // scripted; ok when exhausted

    // The frame is recorded before its result is decided, so refused frames are counted too: a
    // script of false, false, true leaves three entries in `states`. A script shorter than the
    // number of calls answers ok from then on.
    QCoro::Task<AppMqttCommandResult> publishPresenceState(AppPresenceState state) override {
        states.append(state);
        bool ok = true;
        if (!presenceResults.empty()) {
            ok = presenceResults.front();
            presenceResults.pop_front();
        }
        co_return AppMqttCommandResult{ok, ok ? QString() : u"worker busy"_s};
    }
    QCoro::Task<AppMqttCommandResult> publishFilelistCommand(qint64 page, QString requestId, QString source) override {
        // Returns before recording, so `commands` holds just the commands that were accepted. The
        // flag is read at each call, which lets a test cut the link after the session is
        // registered.
        if (!commandLinkUp) co_return AppMqttCommandResult{false, u"link down"_s};
        commands.append({page, requestId, source});
        co_return AppMqttCommandResult{true, {}};
    }

    // The frames that carried a request, and those that cleared one.
    QList<AppPresenceState> carrying() const {
        QList<AppPresenceState> out;
        for (const auto &s : states)
            if (s.filelistReqId && !s.filelistReqId->isEmpty()) out << s;
        return out;
    }
    // A clearing frame has both the id and the source present but empty. A frame where either is
    // absent leaves the request fields alone and counts neither here nor in carrying(). Each match
    // adds 1 because the bool converts to int.
    int clearing() const {
        int n = 0;
        for (const auto &s : states)
            n += s.filelistReqId && s.filelistReqId->isEmpty() && s.filelistSource && s.filelistSource->isEmpty();
        return n;
    }
};

// The hotspot's file-list endpoint on loopback: answers every request with
// the scripted status and body and remembers the request heads. Its
// /api/info names the device, always at once, so that a probe can confirm
// the link; those requests are not among the heads.
class HotspotResponder : public QObject {
public:
    HotspotResponder() {
        // Port 0 lets the system pick a free port, so runs side by side do not collide. Tests must
        // read it back through port().
        _server.listen(QHostAddress(u"127.0.0.1"_s), 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is drained until
            // it returns null.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                // Each connection has its own buffer. The lambda holds it by shared pointer, so it
                // lives on between readyRead signals and goes with the connection.
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    // TCP may deliver the request in pieces. Nothing is answered until the blank
                    // line that ends the head has arrived.
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0) return;
                    // Handled ahead of `heads`, `silent` and `status`, so the link can be
                    // confirmed even in tests where the file list is refused or left unanswered.
                    if (buffer->startsWith("GET /api/info ")) {
                        const QByteArray info = R"({"uid":")" + kUid.toLatin1() + R"("})";
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                      "Content-Length: " + QByteArray::number(info.size()) + "\r\n\r\n" + info);
                        socket->disconnectFromHost();
                        return;
                    }
                    // Recorded before the `silent` check, so a test can wait for the request to
                    // arrive although no answer will follow.
                    heads.append(buffer->left(end));
                    if (silent) return;
                    // Any status but 200 gets the reason "Forbidden", which fits the one other
                    // status used here, 403.
                    const QByteArray reason = status == 200 ? "OK" : "Forbidden";
                    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                                  "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }

    int status = 200;
    bool silent = false;  // reads the request and never answers
    QByteArray body;
    QList<QByteArray> heads;

private:
    QTcpServer _server;
};

class FilelistTest : public ::testing::Test {
protected:
    void SetUp() override { resetAll(); }
    // Runs before the fixture's members are destroyed, so the API is reset while the sessions it
    // was given still exist.
    void TearDown() override {
        resetAll();
        FilelistDiskCache::resetForTests();
    }
    // Does not touch `_owned`: sessions from earlier rows of a table test stay alive until the
    // test ends, even though the API has been reset.
    static void resetAll() {
        LogBuffer::resetForTests();
        DeviceStorageApi::resetForTests();
    }
    // The preference has to be written before loadAppFlag() reads it. Id 10 gives the request
    // prefix "000a-": the number in hex, padded to four digits.
    void setTerminalId(int id) {
        Prefs::setInt(QString::fromLatin1(DeviceStorageApi::kTerminalIdKey), id);
        DeviceStorageApi::loadAppFlag();
    }
    // The fixture owns the session and the API gets a plain pointer, so the returned pointer is
    // good until the end of the test, including after the session is unregistered.
    FakeSession *addSession(const QString &uid = kDeviceFilelistUid) {
        auto *s = new FakeSession(uid);
        _owned.emplace_back(s);
        DeviceStorageApi::registerMqttSession(uid, s);
        return s;
    }
    // Puts this computer on the hotspot and has the link confirmed. The address, host, port and
    // pair code must all be in place before the probe, which asks the responder's /api/info and
    // has to get the test uid back. The responder's `status` and `body` play no part in that.
    void pointAtHotspot() {
        subnet.set(u"192.168.4.2"_s);
        Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), u"127.0.0.1"_s);
        Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), hotspot.port());
        LocalDeviceLink::notePairCode(kDeviceFilelistUid, u"pair-secret"_s);
        // The link is confirmed by a probe on this computer's hotspot address.
        EXPECT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(kDeviceFilelistUid));
    }
    // Runs the request to its end. Use it where no fake timer has to pass; a request that waits on
    // the clock must be started as a task and moved on with finishAfter().
    static bool request(DeviceStorageSource source, qint64 page, bool forceNew = false) {
        return runTask(DeviceStorageApi::requestFilelistPage(kDeviceFilelistUid, source, page, forceNew));
    }
    // Runs a task whose waits are timers of the fake clock, `steps` times `ms`.
    template <typename T>
    T finishAfter(QCoro::Task<T> task, qint64 ms, int steps = 1) {
        for (int i = 0; i < steps; ++i) {
            // Pumping first lets the coroutine reach its wait and arm the timer. Time advanced
            // before that would be lost to it.
            pumpEvents();
            clock.advance(ms);
        }
        return runTask(std::move(task), 2000);
    }
    void finishAfter(QCoro::Task<> task, qint64 ms, int steps = 1) {
        for (int i = 0; i < steps; ++i) {
            pumpEvents();
            clock.advance(ms);
        }
        runTask(std::move(task), 2000);
    }
    // A file entry as a device sends it, without a source, so the medium has to come from the page
    // it arrives in.
    static OrderedJson file(const QString &path, qint64 size) {
        OrderedJson o = OrderedJson::object();
        o.insert(u"path"_s, path);
        o.insert(u"size"_s, size);
        return o;
    }

    // Members are built in this order and destroyed in reverse, so the sessions go first and the
    // temporary home last.
    TempHome home;
    // Off the hotspot until a test puts this computer on it: the link then
    // sends nothing, not even to its default address.
    HotspotSubnet subnet{std::nullopt};
    FakeClock clock;
    HotspotResponder hotspot;
    std::vector<std::unique_ptr<FakeSession>> _owned;
};

// The part of an id that comes before the medium name, for terminal 10: prefix, wall time in base
// 36, underscore. A wall time of 1000 ms is 27 * 36 + 28, giving "000a-rs_". The prefix is fixed,
// so callers must have set terminal id 10.
QString expectedIdStart(qint64 wallMs) { return u"000a-"_s + QString::number(wallMs, 36) + u'_'; }

}  // namespace

TEST_F(FilelistTest, RequestIdsCarryThisTerminalsPrefixAndOwnRepliesAreRecognised) {
    setTerminalId(10);
    EXPECT_EQ(DeviceStorageApi::_filelistReqPrefix(), u"000a-"_s);
    struct Row {
        std::optional<QString> id;
        bool own;
    };
    // An empty or absent id counts as own, so replies that name no request are accepted. The
    // comparison minds case: "000A-" is another terminal's prefix.
    for (const Row &row : {Row{u"000a-xyz_tf"_s, true}, Row{u"000b-xyz_tf"_s, false}, Row{QString(), true},
                           Row{std::nullopt, true}, Row{u"000A-xyz_tf"_s, false}})
        EXPECT_EQ(DeviceStorageApi::isOwnFilelistReq(row.id), row.own) << row.id.value_or(u"(none)"_s).toStdString();

    addSession();
    ASSERT_TRUE(request(DeviceStorageSource::usb, 0));
    const QString first = *DeviceStorageApi::openFilelistReqId(kDeviceFilelistUid);
    // The fake clock has not moved since the request, so its wall time now is the time inside the
    // id and the whole id can be compared.
    EXPECT_EQ(first, expectedIdStart(clock.wallMs()) + u"usb"_s);

    // Without forceNew the open id is reused; with it a new one is made, even
    // within the same millisecond.
    ASSERT_TRUE(request(DeviceStorageSource::usb, 1));
    EXPECT_EQ(*DeviceStorageApi::openFilelistReqId(kDeviceFilelistUid), first);
    // An open id of the other medium is not reused either: a reconnect
    // re-sends on the medium the id names.
    ASSERT_TRUE(request(DeviceStorageSource::tf, 1));
    const QString otherMedium = *DeviceStorageApi::openFilelistReqId(kDeviceFilelistUid);
    EXPECT_NE(otherMedium, first);
    EXPECT_TRUE(otherMedium.endsWith(u"_tf"_s));
    ASSERT_TRUE(request(DeviceStorageSource::tf, 1, true));
    const QString renewed = *DeviceStorageApi::openFilelistReqId(kDeviceFilelistUid);
    EXPECT_NE(renewed, otherMedium);
    // The clock stands still here, so the time alone could not make this id differ from the last
    // one. Only its prefix and medium are checked, since what lies between them is not the plain
    // time.
    EXPECT_TRUE(renewed.startsWith(u"000a-"_s) && renewed.endsWith(u"_tf"_s)) << renewed.toStdString();
}

TEST_F(FilelistTest, PageNumbersGiveKindsAndOutlineCategories) {
    struct Row {
        qint64 page;
        FilelistRequestKind kind;
        std::optional<int> attr;
    };
    using K = FilelistRequestKind;
    // The rows sit on the edges of the ranges. Pages -3, -4 and -5 stand for categories 1, 2 and
    // 4, which fits 1 shifted left by (-3 - page): page -5 gives 1 << 2 = 4. Page -2 is the
    // outline of everything, -6 and -15 are still full pages, and -16 is an hour.
    for (const Row &row : {Row{-2, K::outline, std::nullopt}, Row{-3, K::outline, 1}, Row{-4, K::outline, 2},
                           Row{-5, K::outline, 4}, Row{-6, K::fullPage, std::nullopt}, Row{-15, K::fullPage, std::nullopt},
                           Row{-16, K::hour, std::nullopt}, Row{-1, K::fullPage, std::nullopt},
                           Row{0, K::fullPage, std::nullopt}}) {
        EXPECT_EQ(DeviceStorageApi::_kindOf(row.page), row.kind) << row.page;
        if (row.kind == K::outline) {
            EXPECT_EQ(DeviceStorageApi::_outlineAttrOfPage(row.page), row.attr) << row.page;
        }
    }
    // A missing category is written as 0 in the key, so the outline of everything has a slot of
    // its own beside 1, 2 and 4.
    EXPECT_EQ(DeviceStorageApi::_outlineKey(u"AB12"_s, DeviceStorageSource::usb, 4), u"AB12/usb/4"_s);
    EXPECT_EQ(DeviceStorageApi::_outlineKey(u"AB12"_s, DeviceStorageSource::tf, std::nullopt), u"AB12/tf/0"_s);
}

// Each row takes away one more way out and checks that the next one is used. The request id is
// opened in every row, even where nothing can be sent, which is what lets a later try or a
// reconnect pick the request up.
TEST_F(FilelistTest, TransportOrderHotspotThenMqttCommandThenPresenceFrame) {
    setTerminalId(10);
    enum class Hotspot { notReady, answers, refuses };
    enum class Session { none, up, commandLinkDown };
    struct Row {
        const char *name;
        Hotspot hotspot;
        Session session;
        bool sent;
        int commands;
        int carrying;
        int clearing;
        bool pageStored;
        const char *line;  // printed exactly, when set
    };
    const QString uid = kDeviceFilelistUid;
    // The counts tell the MQTT routes apart. A request sent as a command is followed by one
    // presence frame that clears the request fields. With the command link down the presence frame
    // carries the request itself, so nothing is cleared. A hotspot answer causes neither.
    const QList<Row> rows = {
        {"hotspot answers", Hotspot::answers, Session::up, true, 0, 0, 0, true, nullptr},
        {"hotspot refuses", Hotspot::refuses, Session::up, true, 1, 0, 1, false, nullptr},
        {"hotspot not ready", Hotspot::notReady, Session::up, true, 1, 0, 1, false, nullptr},
        {"command link down", Hotspot::notReady, Session::commandLinkDown, true, 0, 1, 0, false,
         "[APP-FLIST] 命令通道未就绪(link down),回落心跳 uid=0123456789ABCDEF0123456789ABCDEF page=0"},
        {"no session", Hotspot::notReady, Session::none, false, 0, 0, 0, false,
         "[APP-FLIST] request page NOT SENT uid=0123456789ABCDEF0123456789ABCDEF page=0 (presence 发布失败,等调用方补发)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        resetAll();
        setTerminalId(10);
        // The responder outlives the rows, so the heads of the row before must go or the count
        // below would include them.
        hotspot.heads.clear();
        hotspot.status = row.hotspot == Hotspot::refuses ? 403 : 200;
        hotspot.body = R"({"msg_type":"filelist_page","files":[{"path":"/DCIM/a.mp4","size":10},{"path":"/DCIM/b.mp4","size":20}]})";
        // Not ready: this computer is on no hotspot, so the link is not even
        // asked.
        subnet.set(std::nullopt);
        // The link is confirmed in the refusing row as well, because /api/info answers 200
        // whatever `status` says. The refusal is met at the file list request itself.
        if (row.hotspot != Hotspot::notReady) pointAtHotspot();
        FakeSession *session = nullptr;
        if (row.session != Session::none) {
            session = addSession(uid);
            session->commandLinkUp = row.session == Session::up;
        }

        EXPECT_EQ(request(DeviceStorageSource::tf, 0), row.sent);
        // Lets frames that are still queued when the request returns reach the session before they
        // are counted.
        pumpEvents();
        const QString id = DeviceStorageApi::openFilelistReqId(uid).value_or(QString());
        EXPECT_TRUE(id.startsWith(u"000a-"_s)) << id.toStdString();

        EXPECT_EQ(hotspot.heads.size(), row.hotspot == Hotspot::notReady ? 0 : 1);
        if (!hotspot.heads.isEmpty()) {
            EXPECT_TRUE(hotspot.heads[0].startsWith("GET /api/filelist?source=tf&page=0 HTTP/1.1"))
                << hotspot.heads[0].toStdString();
            // The whole head is lowered so that the header name matches in any case; this works
            // because the pair code is lower case already.
            EXPECT_TRUE(hotspot.heads[0].toLower().contains("x-local-token: pair-secret"));
        }
        if (session) {
            // Must be an ASSERT: the checks below index into the list.
            ASSERT_EQ(session->commands.size(), row.commands);
            if (row.commands) {
                EXPECT_EQ(session->commands[0].requestId, id);
                EXPECT_EQ(session->commands[0].page, 0);
                EXPECT_EQ(session->commands[0].source, u"tf"_s);
            }
            const auto carrying = session->carrying();
            ASSERT_EQ(carrying.size(), row.carrying);
            if (row.carrying) {
                EXPECT_EQ(*carrying[0].filelistReqId, id);
                EXPECT_EQ(carrying[0].filelistSource, u"tf"_s);
                EXPECT_EQ(carrying[0].filelistPage, 0);
            }
            EXPECT_EQ(session->clearing(), row.clearing);
        }
        const auto stored = DeviceStorageApi::lastFilelistPage(uid);
        EXPECT_EQ(stored.has_value(), row.pageStored);
        if (row.hotspot == Hotspot::answers) {
            // A reply without page, total and eof: the page asked for, the
            // count of its entries, the end of the list.
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->items.size(), 2);
            EXPECT_EQ(stored->total, 2);
            EXPECT_EQ(stored->page, 0);
            EXPECT_EQ(stored->eof, true);
            EXPECT_EQ(LocalDeviceLink::activeUid(), uid);
            // The time is 0ms because the fake clock is not advanced. The size is taken from a
            // QString, which equals the byte count only while the body is plain ASCII.
            EXPECT_TRUE(printedLines().contains(u"[APP-FLIST] 热点直取 page=0 src=tf %1B 0ms req=%2"_s
                                                     .arg(QString::fromUtf8(hotspot.body).size())
                                                     .arg(id)));
        }
        // A 403 does more than pass the request on to MQTT: the link is no longer active and the
        // device is marked as unpaired. The logged reason quotes the status and the body.
        if (row.hotspot == Hotspot::refuses) {
            EXPECT_FALSE(LocalDeviceLink::activeUid());
            EXPECT_TRUE(LocalDeviceLink::unpaired(uid));
            EXPECT_TRUE(printedLines().contains(u"[LOCAL] 本地链路作废 uid=%1 原因=filelist HTTP 403 %2"_s.arg(
                uid, QString::fromUtf8(hotspot.body))));
        }
        if (row.line) {
            EXPECT_TRUE(printedLines().contains(QString::fromUtf8(row.line)));
        }
        EXPECT_TRUE(printedLines().contains(u"[APP-FLIST] request page uid=%1 req=%2 page=0"_s.arg(uid, id)));
    }
}

TEST_F(FilelistTest, HotspotRepliesAreStoredByTheirTypeOrHandTheRequestToMqtt) {
    struct Row {
        const char *name;
        qint64 page;
        QByteArray body;
        bool viaHotspot;
        std::optional<int> outlineAttr;  // where an outline is expected
        const char *failure;             // the reason the link was dropped for
    };
    // Page -4 asks for category 2. A reply that names no kind is filed under 2, while an explicit
    // kind 0 overrides the page and means no category. The last three replies arrive with HTTP 200
    // too, so it is their content alone that makes the hotspot fail.
    const QList<Row> rows = {
        {"outline without kind takes the page's category", -4,
         R"({"msg_type":"filelist_outline","hh":[["2026-12-14 09",3,1]],"total_files":3})", true, 2, nullptr},
        {"kind 0 means no category", -4, R"({"msg_type":"filelist_outline","kind":0,"hh":[]})", true, std::nullopt,
         nullptr},
        {"outline without hh", -2, R"({"msg_type":"filelist_outline"})", false, std::nullopt,
         "outline 回包无 hh"},
        {"page without files", 0, R"({"msg_type":"filelist_page"})", false, std::nullopt,
         "filelist 回包无 files"},
        {"other type", 0, R"({"msg_type":"wifi_cfg"})", false, std::nullopt,
         "filelist 回包类型 AppDeviceCloudEventType.wifiCfg"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        resetAll();
        hotspot.body = row.body;
        pointAtHotspot();
        FakeSession *session = addSession();
        // The outer optional is empty while the hook has not run; the inner one is empty when it
        // ran without a category. A single optional could not tell the two apart.
        std::optional<std::optional<int>> hookAttr;
        auto reg = DeviceStorageApi::onFilelistOutline.install(
            [&](const QString &, DeviceStorageSource, const QList<TeslaOutlineRow> &, qint64,
                std::optional<int> attr) { hookAttr = attr; });

        // True in the failing rows as well, because the request then goes out as an MQTT command.
        EXPECT_TRUE(request(DeviceStorageSource::tf, row.page));
        EXPECT_EQ(session->commands.isEmpty(), row.viaHotspot);
        if (row.viaHotspot) {
            ASSERT_TRUE(hookAttr.has_value());
            EXPECT_EQ(*hookAttr, row.outlineAttr);
            // Looked up under the category of the reply, not of the page: in the kind 0 row that
            // is no category, although page -4 was asked for.
            EXPECT_TRUE(DeviceStorageApi::outlineSeen(kDeviceFilelistUid, DeviceStorageSource::tf, row.outlineAttr));
        } else {
            EXPECT_FALSE(hookAttr.has_value());
            EXPECT_TRUE(printedLines().contains(
                u"[LOCAL] 本地链路作废 uid=%1 原因=%2"_s.arg(kDeviceFilelistUid, QString::fromUtf8(row.failure))));
        }
    }
}

TEST_F(FilelistTest, HotspotThatNeverAnswersGivesWayToMqttAfterTwelveSeconds) {
    hotspot.silent = true;
    pointAtHotspot();
    FakeSession *session = addSession();
    // Started directly and not through request(), which would wait for an end that needs the clock
    // to move. The coroutine runs up to its first wait at once.
    auto task = DeviceStorageApi::requestFilelistPage(kDeviceFilelistUid, DeviceStorageSource::tf, 0, false);
    // The request travels over a real socket, so its arrival has to be waited for before fake time
    // is spent.
    ASSERT_TRUE(waitUntil([&] { return hotspot.heads.size() == 1; }));
    clock.advance(11'999);
    pumpEvents();
    EXPECT_TRUE(session->commands.isEmpty());
    // The last millisecond: 11,999 + 1 makes the 12,000 ms at which the hotspot is given up and
    // the same request goes to MQTT.
    EXPECT_TRUE(finishAfter(std::move(task), 1));
    ASSERT_EQ(session->commands.size(), 1);
    EXPECT_FALSE(LocalDeviceLink::activeUid());
    // Only the start of the line is matched, since the text of the error follows it.
    EXPECT_TRUE(printed(u"[LOCAL] 本地链路作废 uid=%1 原因=filelist "_s.arg(kDeviceFilelistUid)));
    // The failure holds the link back for 5 s.
    EXPECT_FALSE(runTask(LocalDeviceLink::ready(kDeviceFilelistUid)));
}

// The hotspot is looked up on a worker before a request goes out: one that
// the screen ends meanwhile is not sent at all.
TEST_F(FilelistTest, ARequestEndedWhileTheHotspotIsLookedUpIsNotSent) {
    FakeSession *session = addSession();
    HeldCall call;
    // Holds the worker inside the look-up until release(). After that it reports no network
    // interfaces, so the hotspot would not be used and MQTT would be the next way out.
    NetInterfaces::setListerForTests([hold = call.holder()] {
        hold();
        return QList<NetInterface>{};
    });
    auto task = DeviceStorageApi::requestFilelistPage(kDeviceFilelistUid, DeviceStorageSource::tf, 0, false);
    ASSERT_TRUE(waitUntil([&] { return call.held(); }));
    // The id is open before the look-up is done, so the request can be ended while it is still
    // being prepared. It has to be read now, as ending closes it.
    const QString id = *DeviceStorageApi::openFilelistReqId(kDeviceFilelistUid);
    DeviceStorageApi::endFilelistRequest(kDeviceFilelistUid, u"closed"_s);
    call.release();
    // True here does not mean that something was sent. A request dropped because it was ended is
    // not reported as a failure the caller should make good.
    EXPECT_TRUE(runTask(std::move(task)));
    EXPECT_TRUE(session->commands.isEmpty());
    EXPECT_TRUE(session->carrying().isEmpty());
    EXPECT_TRUE(printedLines().contains(
        u"[APP-FLIST] request page dropped uid=%1 req=%2 (ended or replaced meanwhile)"_s.arg(kDeviceFilelistUid, id)));
    subnet.install();
}

TEST_F(FilelistTest, OutlineRequestsRetryUntilSentOrGiveUpAfterTwentyTries) {
    setTerminalId(10);
    // The command link is down and presence refuses two frames: the third
    // try goes out, under the id of the first.
    FakeSession *session = addSession();
    session->commandLinkUp = false;
    session->presenceResults = {false, false, true};
    // Each try first looks the hotspot up on a worker: the clock moves past
    // a pause only once the flow has armed it.
    int pauses = 0;
    const auto passPauses = [&](int steps) {
        for (int i = 0; i < steps; ++i) {
            // `pauses` runs on across both requests of this test because it is compared with the
            // clock's count of armed timers, which includes the earlier ones: 2 for the first
            // request, then 3 to 21 for the second. The ASSERT leaves only this lambda when it
            // fails, not the test.
            ++pauses;
            ASSERT_TRUE(waitUntil([&] { return clock.singleShotsArmed(DeviceStorageApi::kOutlineRetryMs) >= pauses; }));
            clock.advance(DeviceStorageApi::kOutlineRetryMs);
        }
    };
    auto task = DeviceStorageApi::requestFilelistOutline(kDeviceFilelistUid, DeviceStorageSource::tf, 2);
    EXPECT_FALSE(DeviceStorageApi::outlineRequestSent(kDeviceFilelistUid));
    passPauses(2);
    runTask(std::move(task), 2000);
    EXPECT_TRUE(DeviceStorageApi::outlineRequestSent(kDeviceFilelistUid));
    const auto carrying = session->carrying();
    // Refused frames are recorded too, so all three tries show up here. They share one id, which
    // lets a reply to any of them match the open request.
    ASSERT_EQ(carrying.size(), 3);
    for (const auto &frame : carrying) {
        EXPECT_EQ(frame.filelistReqId, carrying[0].filelistReqId);
        EXPECT_EQ(frame.filelistPage, -4);
    }
    // The category is remembered under the request id, so a reply that brings the id back can be
    // filed without naming its category.
    EXPECT_EQ(DeviceStorageApi::outlineAttrForReq(carrying[0].filelistReqId), 2);
    EXPECT_TRUE(printedLines().contains(u"[APP-FLIST] outline 第 3 次尝试发出 page=-4 等待=600ms"_s));
    // Only the first try speaks.
    int requestLines = 0, fallbackLines = 0;
    for (const QString &line : printedLines()) {
        requestLines += line.startsWith(u"[APP-FLIST] request page uid="_s);
        fallbackLines += line.startsWith(u"[APP-FLIST] 命令通道未就绪"_s);
    }
    // Counted before the second request below, which would print a request line of its own.
    EXPECT_EQ(requestLines, 1);
    EXPECT_EQ(fallbackLines, 1);

    // Any other category asks for everything, noted without a category; with
    // no session nothing goes out and the request is given up after 20 tries.
    DeviceStorageApi::unregisterMqttSession(kDeviceFilelistUid);
    // 8 is none of 1, 2 and 4, so the request becomes page -2.
    auto givingUp = DeviceStorageApi::requestFilelistOutline(kDeviceFilelistUid, DeviceStorageSource::tf, 8);
    EXPECT_FALSE(DeviceStorageApi::outlineRequestSent(kDeviceFilelistUid));
    const QString id = *DeviceStorageApi::openFilelistReqId(kDeviceFilelistUid);
    EXPECT_EQ(DeviceStorageApi::openFilelistPage(kDeviceFilelistUid), -2);
    EXPECT_EQ(DeviceStorageApi::outlineAttrForReq(id), std::nullopt);
    // 20 tries have 19 pauses between them. After 18 the request is still being retried; the last
    // one brings the final try, and 19 * 300 ms gives the 5700ms in the log line.
    passPauses(18);
    EXPECT_FALSE(DeviceStorageApi::outlineRequestSent(kDeviceFilelistUid));
    passPauses(1);
    runTask(std::move(givingUp), 2000);
    // Turns true although nothing went out. After giving up, the flag means that the retrying is
    // over, so that whoever waits for it can go on to the fallback.
    EXPECT_TRUE(DeviceStorageApi::outlineRequestSent(kDeviceFilelistUid));
    EXPECT_TRUE(printedLines().contains(
        u"[APP-FLIST] outline 重试 20 次仍未发出 page=-2 耗时=5700ms,放行兜底(链路迟迟没就绪,通常是 bootstrap 慢)"_s));
}

TEST_F(FilelistTest, FetchWaitsForItsPageAndTimesOutWithAnEmptyResult) {
    FakeSession *session = addSession();
    const QList<OrderedJson> files = {file(u"/DCIM/a.mp4"_s, 10)};

    // The page arrives while the fetch waits.
    auto waiting = DeviceStorageApi::fetchMediaFilelist(kDeviceFilelistUid, false, 0, DeviceStorageSource::tf);
    // Sent once the hotspot look-up (on a worker) has found none.
    ASSERT_TRUE(waitUntil([&] { return session->commands.size() == 1; }));
    // Stands in for the device's reply. The fetch looks at the stored page every 250 ms, so it
    // finds this one at its next look and needs the clock moved by one step.
    DeviceStorageApi::noteFilelistPage(kDeviceFilelistUid, DeviceStorageSource::tf, files, 7, 0, false);
    const MediaFilelistResult got = finishAfter(std::move(waiting), 250);
    EXPECT_EQ(got.total, 7);
    EXPECT_EQ(got.items.size(), 1);
    EXPECT_EQ(got.eof, false);

    // A stored match comes back at once without forceRefresh; forceRefresh
    // drops it and waits for the new reply.
    auto atOnce = DeviceStorageApi::fetchMediaFilelist(kDeviceFilelistUid, false, 0, DeviceStorageSource::tf);
    EXPECT_EQ(runTask(std::move(atOnce), 2000).total, 7);
    auto refreshed = DeviceStorageApi::fetchMediaFilelist(kDeviceFilelistUid, true, 0, DeviceStorageSource::tf);
    // Checked before any event is pumped: the stored page is dropped as soon as the fetch starts,
    // so the old total 7 cannot be taken for the new reply. The total 8 noted next tells the two
    // apart.
    EXPECT_FALSE(DeviceStorageApi::lastFilelistPage(kDeviceFilelistUid));
    DeviceStorageApi::noteFilelistPage(kDeviceFilelistUid, DeviceStorageSource::tf, files, 8, 0, true);
    EXPECT_EQ(finishAfter(std::move(refreshed), 250).total, 8);

    // Page 0 of the other medium does not answer: 32 looks, then empty.
    auto timingOut = DeviceStorageApi::fetchMediaFilelist(kDeviceFilelistUid, false, 0, DeviceStorageSource::usb);
    pumpEvents();
    // 31 of the 32 looks, 7750 ms, pass without giving up. The last 250 ms make it 8000 ms and end
    // the fetch.
    clock.advance(250 * 31);
    EXPECT_FALSE(printed(u"fetch timeout"_s));
    const MediaFilelistResult empty = finishAfter(std::move(timingOut), 250);
    EXPECT_TRUE(empty.items.isEmpty());
    EXPECT_EQ(empty.total, 0);
    EXPECT_TRUE(empty.online);
    EXPECT_EQ(empty.page, 0);
    // The stored page is also page 0, but of tf. It is not taken as an answer for usb, and the
    // result names the medium asked for. The log line below shows this mismatch through
    // lastSource.
    EXPECT_EQ(empty.source, DeviceStorageSource::usb);
    EXPECT_FALSE(empty.fetchedAtSec || empty.totalFiles || empty.eof);
    EXPECT_TRUE(
        printedLines().contains(u"[APP-FLIST] fetch timeout uid=%1 page=0 mqtt=connected lastPage=0 "
                                u"lastSource=DeviceStorageSource.tf"_s.arg(kDeviceFilelistUid)));

    // While some device's MCU has been offline for long, the empty result
    // says the device is offline.
    DeviceStorageApi::notifyMcuOnline(kDeviceFilelistUid, false);
    // One millisecond past the limit, so that the device counts as offline for long.
    clock.advance(DeviceStorageApi::kLongOfflineMs + 1);
    auto offline = DeviceStorageApi::fetchMediaFilelist(kDeviceFilelistUid, false, 1, DeviceStorageSource::usb);
    pumpEvents();
    clock.advance(250 * 31);
    EXPECT_FALSE(finishAfter(std::move(offline), 250).online);
}

TEST_F(FilelistTest, ReconnectRequestsTheOpenPageAgainUnderANewIdAndEndClearsIt) {
    setTerminalId(10);
    FakeSession *session = addSession();
    DeviceStorageApi::notifyMqttReconnected(kDeviceFilelistUid);  // nothing open: nothing sent
    EXPECT_TRUE(session->commands.isEmpty());

    ASSERT_TRUE(request(DeviceStorageSource::usb, 3));
    const QString old = *DeviceStorageApi::openFilelistReqId(kDeviceFilelistUid);
    // Stores a matching reply so that the check below can see the reconnect drop it.
    DeviceStorageApi::noteFilelistPage(kDeviceFilelistUid, DeviceStorageSource::usb, {}, 0, 3, true);
    // Moves the time inside the id: the new id must then differ from the old one and can still be
    // worked out exactly.
    clock.advance(5);
    DeviceStorageApi::notifyMqttReconnected(kDeviceFilelistUid);
    // The reconnect returns without a task to wait for, and its request first looks the hotspot up
    // on a worker.
    ASSERT_TRUE(waitUntil([&] { return session->commands.size() == 2; }));
    const FilelistCommand again = session->commands[1];
    EXPECT_NE(again.requestId, old);
    EXPECT_EQ(again.requestId, expectedIdStart(clock.wallMs()) + u"usb"_s);
    EXPECT_EQ(again.page, 3);
    EXPECT_EQ(again.source, u"usb"_s);
    EXPECT_FALSE(DeviceStorageApi::lastFilelistPage(kDeviceFilelistUid));
    EXPECT_TRUE(printedLines().contains(
        u"[APP-FLIST] mqtt reconnected, re-request filelist uid=%1 page=3"_s.arg(kDeviceFilelistUid)));

    // Requests sent as commands clear the presence fields as well, so the count is compared with
    // its value before the end and not with zero.
    const int clearingBefore = session->clearing();
    DeviceStorageApi::endFilelistRequest(kDeviceFilelistUid, u"closed"_s);
    pumpEvents();
    EXPECT_EQ(session->clearing(), clearingBefore + 1);
    EXPECT_TRUE(
        printedLines().contains(u"[APP-FLIST] endFilelistRequest uid=%1 reason=closed clearing req=%2 page=3"_s.arg(
            kDeviceFilelistUid, again.requestId)));
    EXPECT_TRUE(printedLines().contains(u"[APP-FLIST] end heartbeat request uid=%1"_s.arg(kDeviceFilelistUid)));
    // Ending again with nothing open sends no second clearing frame but is still logged, with (无)
    // in place of the id and the page.
    DeviceStorageApi::endFilelistRequest(kDeviceFilelistUid, u"again"_s);
    pumpEvents();
    EXPECT_EQ(session->clearing(), clearingBefore + 1);
    EXPECT_TRUE(printedLines().contains(
        u"[APP-FLIST] endFilelistRequest uid=%1 reason=again clearing req=(无) page=(无)"_s.arg(kDeviceFilelistUid)));
    // After the end there is no open page left to ask for again, so the count of commands stays at
    // 2.
    DeviceStorageApi::notifyMqttReconnected(kDeviceFilelistUid);
    pumpEvents();
    EXPECT_EQ(session->commands.size(), 2);
}

TEST_F(FilelistTest, OutlineCategoriesKeepTheLatest32) {
    // Odd ids get category 1 and even ones 4. The 33rd id, req32, pushes out the oldest, req0,
    // which then reads like an id that was never noted.
    for (int i = 0; i < 33; ++i) DeviceStorageApi::noteOutlineRequest(u"req%1"_s.arg(i), i % 2 ? 1 : 4);
    EXPECT_EQ(DeviceStorageApi::outlineAttrForReq(u"req0"_s), std::nullopt);
    EXPECT_EQ(DeviceStorageApi::outlineAttrForReq(u"req1"_s), 1);
    EXPECT_EQ(DeviceStorageApi::outlineAttrForReq(u"req32"_s), 4);
    EXPECT_EQ(DeviceStorageApi::outlineAttrForReq(std::nullopt), std::nullopt);
    // Noting a kept id again changes its category, not its age.
    DeviceStorageApi::noteOutlineRequest(u"req1"_s, std::nullopt);
    DeviceStorageApi::noteOutlineRequest(u"req33"_s, 2);
    EXPECT_EQ(DeviceStorageApi::outlineAttrForReq(u"req1"_s), std::nullopt);
    // This is the check that proves the age: req33 pushed out one id. Had noting req1 again made
    // it the newest, req2 would have been the oldest and be gone. An empty answer for req1 alone
    // would prove nothing, since its category had been cleared anyway.
    EXPECT_EQ(DeviceStorageApi::outlineAttrForReq(u"req2"_s), 4);
}

TEST_F(FilelistTest, NotesFeedTheCachesAndHooksSeedNeverOverwritesForgetKeepsOtherDevices) {
    const auto tf = DeviceStorageSource::tf;
    // The live and the disk values differ in every list, so each check shows which source filled
    // the cache.
    const QList<TeslaOutlineRow> live = {{u"2026-12-14 09"_s, 3, 1, std::nullopt}};
    const QList<TeslaOutlineRow> disk = {{u"2026-12-13 08"_s, 1, 2, std::nullopt}};
    const QList<MediaFilelistItem> items = {MediaFilelistItem(tf, u"/DCIM/a.mp4"_s, u"a.mp4"_s, 10)};
    const QList<MediaFilelistItem> diskItems = {MediaFilelistItem(tf, u"/DCIM/old.mp4"_s, u"old.mp4"_s, 5)};

    QStringList calls;
    auto pageReg = DeviceStorageApi::onFilelistPage.install([&](const QString &uid, const MediaFilelistResult &r) {
        // The last number is 1 when the first entry is on usb. value(0) gives a default entry for
        // an empty page, so the hook does not index out of range.
        calls << u"page %1 %2 %3"_s.arg(uid).arg(r.page).arg(r.items.value(0).source == DeviceStorageSource::usb);
    });
    auto outlineReg = DeviceStorageApi::onFilelistOutline.install(
        [&](const QString &uid, DeviceStorageSource, const QList<TeslaOutlineRow> &rows, qint64 total,
            std::optional<int> attr) { calls << u"outline %1 %2 %3 %4"_s.arg(uid).arg(rows.size()).arg(total).arg(attr.value_or(0)); });

    // A page's entries take the page's medium, whatever they said.
    OrderedJson said = file(u"/a.mp4"_s, 1);
    // The entry claims tf but is noted on a usb page; the trailing 1 in "page AB1 2 1" below shows
    // that usb won.
    said.insert(u"source"_s, u"tf"_s);
    DeviceStorageApi::noteFilelistPage(u"AB1"_s, DeviceStorageSource::usb, {said}, 1, 2, true);
    EXPECT_TRUE(printedLines().contains(
        u"[FLIST] page received uid=AB1 source=DeviceStorageSource.usb page=2 chunk=1 total=1 eof=true"_s));

    DeviceStorageApi::noteFilelistOutline(u"AB1"_s, tf, live, 3, 2);
    // Outline and items are seeded separately: the live outline stays, while the items, still
    // missing, are filled from disk.
    DeviceStorageApi::seedFilelistCaches(u"AB1"_s, tf, 2, diskItems, disk);
    EXPECT_EQ(DeviceStorageApi::cachedFilelistOutline(u"AB1"_s, tf, 2), live);
    EXPECT_EQ(DeviceStorageApi::cachedFilelistItems(u"AB1"_s, tf, 2), diskItems);
    DeviceStorageApi::noteFilelistItems(u"AB1"_s, tf, items, 2);
    DeviceStorageApi::seedFilelistCaches(u"AB1"_s, tf, 2, diskItems, disk);
    EXPECT_EQ(DeviceStorageApi::cachedFilelistItems(u"AB1"_s, tf, 2), items);
    // An empty list is ignored and the items already cached are kept.
    DeviceStorageApi::noteFilelistItems(u"AB1"_s, tf, {}, 2);
    EXPECT_EQ(DeviceStorageApi::cachedFilelistItems(u"AB1"_s, tf, 2), items);
    EXPECT_TRUE(printedLines().contains(u"[FLIST-DBG] outline 缓存写入 key=AB1/tf/2 rows=1"_s));
    EXPECT_TRUE(printedLines().contains(
        u"[FLIST] outline received uid=AB1 source=DeviceStorageSource.tf rows=1 total=3"_s));
    // Just two calls: neither seeding nor noteFilelistItems() runs these hooks. In "outline AB1 1
    // 3 2" the numbers are rows, total and category.
    EXPECT_EQ(calls, (QStringList{u"page AB1 2 1"_s, u"outline AB1 1 3 2"_s}));

    // Seeding fills an empty key but marks nothing as seen.
    DeviceStorageApi::seedFilelistCaches(u"AB12"_s, tf, std::nullopt, diskItems, disk);
    EXPECT_EQ(DeviceStorageApi::cachedFilelistOutline(u"AB12"_s, tf, std::nullopt), disk);
    EXPECT_FALSE(DeviceStorageApi::outlineSeen(u"AB12"_s, tf, std::nullopt));
    // A live outline replaces the seeded one and marks the key as seen. The items are left as
    // seeded, which is why diskItems is expected after the forget.
    DeviceStorageApi::noteFilelistOutline(u"AB12"_s, tf, live, 3, std::nullopt);
    DeviceStorageApi::noteFilelistPage(u"AB12"_s, tf, {}, 0, 0, true);

    DeviceStorageApi::forgetFilelistCaches(u"AB1"_s);
    EXPECT_FALSE(DeviceStorageApi::cachedFilelistOutline(u"AB1"_s, tf, 2));
    EXPECT_FALSE(DeviceStorageApi::cachedFilelistItems(u"AB1"_s, tf, 2));
    EXPECT_FALSE(DeviceStorageApi::outlineSeen(u"AB1"_s, tf, 2));
    EXPECT_FALSE(DeviceStorageApi::lastFilelistPage(u"AB1"_s));
    EXPECT_EQ(DeviceStorageApi::cachedFilelistOutline(u"AB12"_s, tf, std::nullopt), live);
    EXPECT_EQ(DeviceStorageApi::cachedFilelistItems(u"AB12"_s, tf, std::nullopt), diskItems);
    EXPECT_TRUE(DeviceStorageApi::outlineSeen(u"AB12"_s, tf, std::nullopt));
    EXPECT_TRUE(DeviceStorageApi::lastFilelistPage(u"AB12"_s));

    // What the notes recorded reached the disk cache, and the forget took
    // only the device it named off the disk as well.
    FilelistDiskCache::flushAll();
    EXPECT_FALSE(runTask(FilelistDiskCache::load(u"AB1"_s, tf, 2)));
    const std::optional<FilelistSnapshot> kept = runTask(FilelistDiskCache::load(u"AB12"_s, tf, std::nullopt));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->outline, live);
}

TEST_F(FilelistTest, NotesReachTheDiskCache) {
    const auto tf = DeviceStorageSource::tf;
    const QList<TeslaOutlineRow> rows = {{u"2026-12-14 09"_s, 3, 1, std::nullopt}};
    const QList<MediaFilelistItem> items = {MediaFilelistItem(tf, u"/DCIM/a.mp4"_s, u"a.mp4"_s, 10)};
    // Two separate notes under the same uid, medium and category must end up in one snapshot,
    // neither wiping out what the other stored.
    DeviceStorageApi::noteFilelistOutline(kDeviceFilelistUid, tf, rows, 3, 1);
    DeviceStorageApi::noteFilelistItems(kDeviceFilelistUid, tf, items, 1);
    FilelistDiskCache::flushAll();
    const std::optional<FilelistSnapshot> saved = runTask(FilelistDiskCache::load(kDeviceFilelistUid, tf, 1));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->outline, rows);
    EXPECT_EQ(saved->items, items);
}
