/*
 * Pins the exact JSON of the app's presence states, of the frame they are merged into for a
 * device, and of the messages passed to and from the presence worker. A state goes through toJson,
 * is merged into the frame in force, reaches a publish callback, and becomes wire bytes in
 * payload. Most expectations compare whole strings, so key order and left-out keys count as much
 * as values. The merge tests are sequences: each send starts from the frame the previous one left
 * in Link, so reordering steps changes what later ones should see.
 */
#include "messaging/app_presence_state.h"
#include "support/json_fixture.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// Both overloads return std::string, so a failed comparison prints readable text. The OrderedJson
// one serialises keys in stored order, which makes the comparison stricter than
// AppPresenceFrame::_stateEquals, where order is ignored.
std::string show(const QByteArray &b) { return b.toStdString(); }
std::string show(const OrderedJson &v) { return v.toJson().toStdString(); }

// ---- toJson -----------------------------------------------------------------

struct ToJsonCase {
    const char *name;
    // Fields missing from the designated initialiser keep their defaults. Leaving a field unset is
    // not the same as setting it empty: an empty filelistReqId or monitorJobId still writes its
    // key.
    AppPresenceState state;
    const char *expected;
};

// Each case isolates one rule for writing or omitting a key. A command needs a positive cmdId;
// without a code, cmd becomes 4 when offline and 0 when online, so {online = false, cmdId = 7}
// gives "cmd_id":7,"cmd":4. Job keys are written while online if watching_monitor is true or the
// command code is 1, and a request id pulls in source "tf" and page 0 when those are unset.
TEST(AppPresenceStateToJson, WritesKeysInTheirFixedOrderAndOnlyWhenTheyApply) {
    const std::vector<ToJsonCase> cases = {
        {"plain keep-alive", {.online = true}, R"({"msg_type":"app_presence","app_online":true})"},
        {"plain offline", {.online = false}, R"({"msg_type":"app_presence","app_online":false})"},
        {"ended file-list request gets default source and page",
         {.online = true, .appSessionId = 42, .filelistReqId = u""_s},
         R"({"msg_type":"app_presence","app_online":true,"app_session_id":42,)"
         R"("filelist_req_id":"","filelist_source":"tf","filelist_page":0})"},
        {"file-list request with its values",
         {.online = true, .filelistReqId = u"42-7"_s, .filelistSource = u"usb"_s, .filelistPage = 3},
         R"({"msg_type":"app_presence","app_online":true,"filelist_req_id":"42-7","filelist_source":"usb","filelist_page":3})"},
        {"source and page without a request are not written",
         {.online = true, .filelistSource = u"usb"_s, .filelistPage = 3},
         R"({"msg_type":"app_presence","app_online":true})"},
        {"offline command without a code means media stop",
         {.online = false, .cmdId = 7}, R"({"msg_type":"app_presence","app_online":false,"cmd_id":7,"cmd":4})"},
        {"online command without a code",
         {.online = true, .cmdId = 7}, R"({"msg_type":"app_presence","app_online":true,"cmd_id":7,"cmd":0})"},
        {"command id 0 writes neither key", {.online = true, .cmdId = 0, .cmd = 2},
         R"({"msg_type":"app_presence","app_online":true})"},
        {"negative command id writes neither key", {.online = false, .cmdId = -3, .cmd = 2},
         R"({"msg_type":"app_presence","app_online":false})"},
        {"monitor-on command carries the job without watching_monitor",
         {.online = true, .monitorJobId = u"job"_s, .monitorMediaSeq = 9, .monitorRtmpUrl = u"rtmp://x/y"_s,
          .monitorCam = u"front"_s, .cmdId = 3, .cmd = 1},
         R"({"msg_type":"app_presence","app_online":true,"monitor_job_id":"job","monitor_media_seq":9,)"
         R"("monitor_rtmp_url":"rtmp://x/y","monitor_cam":"front","cmd_id":3,"cmd":1})"},
        {"monitor-off command carries no job keys",
         {.online = true, .monitorJobId = u"job"_s, .monitorMediaSeq = 9, .cmdId = 3, .cmd = 2},
         R"({"msg_type":"app_presence","app_online":true,"cmd_id":3,"cmd":2})"},
        {"job keys need watching_monitor true",
         {.online = true, .watchingMonitor = false, .monitorJobId = u"job"_s},
         R"({"msg_type":"app_presence","app_online":true,"watching_monitor":false})"},
        {"empty camera is left out, empty job id is written",
         {.online = true, .watchingMonitor = true, .monitorJobId = u""_s, .monitorCam = u""_s},
         R"({"msg_type":"app_presence","app_online":true,"watching_monitor":true,"monitor_job_id":""})"},
        {"delay limit 0 is left out", {.online = true, .maxDelayMs = 0},
         R"({"msg_type":"app_presence","app_online":true})"},
        {"an offline state never carries online-only keys",
         {.online = false, .watchingStorage = true, .monitorJobId = u"job"_s, .monitorFrames = 1,
          .appSessionId = 5, .maxDelayMs = 5000, .filelistReqId = u"r"_s},
         R"({"msg_type":"app_presence","app_online":false,"app_session_id":5})"},
        {"offline order: terminal id, command, watching, cancel",
         {.online = false, .watchingMonitor = false, .cancelUpload = true, .appSessionId = 5, .cmdId = 2},
         R"({"msg_type":"app_presence","app_online":false,"app_session_id":5,"cmd_id":2,"cmd":4,)"
         R"("watching_monitor":false,"cancel_upload":true})"},
        {"every online key in order",
         {.online = true, .watchingMonitor = true, .watchingStorage = false, .monitorJobId = u"j"_s,
          .monitorMediaSeq = 1, .monitorRtmpUrl = u"u"_s, .monitorCam = u"rear"_s, .cancelUpload = true,
          .monitorFrames = 0, .appSessionId = 65535, .maxDelayMs = 10000, .cmdId = 63, .cmd = 1,
          .filelistReqId = u"r"_s, .filelistSource = u"tf"_s, .filelistPage = 2},
         R"({"msg_type":"app_presence","app_online":true,"app_session_id":65535,"app_max_delay_ms":10000,)"
         R"("filelist_req_id":"r","filelist_source":"tf","filelist_page":2,"watching_monitor":true,)"
         R"("watching_storage":false,"monitor_job_id":"j","monitor_media_seq":1,"monitor_rtmp_url":"u",)"
         R"("monitor_cam":"rear","cancel_upload":true,"monitor_frames":0,"cmd_id":63,"cmd":1})"},
        {"cancel_upload false is never written", {.online = true, .cancelUpload = false},
         R"({"msg_type":"app_presence","app_online":true})"},
    };
    // Comparing text instead of parsed values is what makes this a test of key order too; the case
    // name tells which row failed.
    for (const ToJsonCase &c : cases) EXPECT_EQ(show(c.state.toJson()), std::string(c.expected)) << c.name;
}

// ---- merging ----------------------------------------------------------------

struct Publication {
    // The frame is kept as text, copied at the moment of the callback. The frame in force loses
    // its one-shot keys after publishing, so looking at it later would not show what was sent.
    std::string frame;
    bool retain;
    // Lets whole vectors be compared, which checks the number and order of publications as well as
    // their content.
    bool operator==(const Publication &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Publication. Without it a mismatch would not be printed in this readable form.
void PrintTo(const Publication &p, std::ostream *os) { *os << p.frame << (p.retain ? " (retained)" : ""); }

// A device's frame in force, with every publication recorded.
struct Link {
    // Carried from one send to the next and updated by merge. A fresh Link starts from the opening
    // frame, which already says the app is online.
    OrderedJson frame = AppPresenceFrame::openingFrame();
    // Holds the publications of the latest send only.
    std::vector<Publication> published;

    // Clears the record first, so an empty list afterwards means that this very send published
    // nothing. The callback runs during merge and fills the list before the result is returned.
    // The uid DEV1 is the one that shows up in the expected log lines.
    PresenceMergeResult send(const OrderedJson &state) {
        published.clear();
        return AppPresenceFrame::merge(frame, state, u"DEV1"_s, [this](const OrderedJson &f, bool retain) {
            published.push_back({show(f), retain});
        });
    }
    PresenceMergeResult send(const AppPresenceState &state) { return send(state.toJson()); }
    // Takes raw JSON for states that AppPresenceState is not used to build here, such as an
    // explicit null that withdraws a key, a numeric request id or an empty object.
    PresenceMergeResult send(const char *text) { return send(json(text)); }

    // One merge that publishes yields exactly two calls with the same text, the retained one first
    // and the unretained one second. Comparing with this list therefore also proves that nothing
    // was published twice over.
    std::vector<Publication> once(const char *json) const { return {{json, true}, {json, false}}; }
};

// Covers the suppression of repeats: a state is folded into the frame key by key, and only a frame
// that ends up different goes out. Keys absent from a state are left as they were, not removed.
TEST(AppPresenceFrameMerge, AStateThatChangesNothingPublishesNothing) {
    Link link;
    // The opening frame already holds app_online true, so the very first keep-alive changes
    // nothing and is not sent.
    PresenceMergeResult r = link.send(AppPresenceState{.online = true});
    EXPECT_FALSE(r.published);
    EXPECT_TRUE(link.published.empty());
    EXPECT_TRUE(r.logLine.isEmpty());

    r = link.send(AppPresenceState{.online = true, .maxDelayMs = 5000});
    EXPECT_TRUE(r.published);
    EXPECT_EQ(link.published, link.once(R"({"msg_type":"app_presence","app_online":true,"app_max_delay_ms":5000})"));

    // A later keep-alive leaves the delay limit in force and is not repeated.
    r = link.send(AppPresenceState{.online = true});
    EXPECT_FALSE(r.published);
    EXPECT_EQ(show(link.frame), R"({"msg_type":"app_presence","app_online":true,"app_max_delay_ms":5000})");

    // Not an object: nothing changes.
    r = link.send(OrderedJson(u"app_online"_s));
    EXPECT_FALSE(r.published);
    EXPECT_EQ(show(link.frame), R"({"msg_type":"app_presence","app_online":true,"app_max_delay_ms":5000})");
}

// A request must reach the device even if it repeats the one in force, so a non-empty request id
// overrides the check for equal frames. The steps follow one request from its start to its end,
// and each relies on the frame left by the one before.
TEST(AppPresenceFrameMerge, ANewFileListRequestIsPublishedEvenWhenTheFrameIsUnchanged) {
    Link link;
    const AppPresenceState request{.online = true, .filelistReqId = u"42-1"_s, .filelistSource = u"usb"_s,
                                   .filelistPage = 0};
    const char *withRequest =
        R"({"msg_type":"app_presence","app_online":true,"filelist_req_id":"42-1","filelist_source":"usb","filelist_page":0})";

    PresenceMergeResult r = link.send(request);
    // Forced reports that the state carries a request, not that the frame was equal. Here the
    // frame changed as well, so there is nothing unusual to log and the log line stays empty.
    EXPECT_TRUE(r.forced);
    EXPECT_EQ(link.published, link.once(withRequest));
    EXPECT_TRUE(r.logLine.isEmpty());

    // The same request again: equal frame, published anyway.
    r = link.send(request);
    EXPECT_TRUE(r.published);
    EXPECT_EQ(link.published, link.once(withRequest));
    // Only the combination of an equal frame and a forced publication writes this line. The tag at
    // its end reads id, source and page: 42-1, usb and p0.
    EXPECT_EQ(r.logLine, u"[PRESENCE-ISO] publish FORCED (new filelist req, state equal) uid=DEV1 "
                         u"payload=filelist=42-1/usb/p0"_s);

    // A keep-alive while the request is in force is swallowed, and says so.
    r = link.send(AppPresenceState{.online = true});
    EXPECT_FALSE(r.published);
    EXPECT_TRUE(link.published.empty());
    EXPECT_EQ(r.logLine, u"[PRESENCE-ISO] publish SKIP (state equal) uid=DEV1 payload=filelist=42-1/usb/p0 "
                         u"<<< 这一帧被去重吞掉,MCU 收不到"_s);

    // A request id that is a number still counts as a request.
    r = link.send(R"({"filelist_req_id":7})");
    // This state has the id alone, so the source usb and page 0 of the earlier request remain in
    // the frame beside the new id 7.
    EXPECT_TRUE(r.forced);

    // Ending the request publishes it once with the empty id; the page stays.
    r = link.send(AppPresenceState{.online = true, .filelistReqId = u""_s, .filelistSource = u""_s});
    // An empty id does not force anything. The frame goes out because the id changed from 7 to
    // empty, which is an ordinary difference.
    EXPECT_FALSE(r.forced);
    EXPECT_EQ(link.published,
              link.once(R"({"msg_type":"app_presence","app_online":true,"filelist_req_id":"","filelist_source":"","filelist_page":0})"));
    // After publication the empty id and empty source are dropped from the frame, so later
    // keep-alives do not carry them. Page 0 is a plain value and remains.
    EXPECT_EQ(show(link.frame), R"({"msg_type":"app_presence","app_online":true,"filelist_page":0})");

    // A null request id neither forces nor stays.
    r = link.send(R"({"filelist_req_id":null})");
    // The id has already left the frame, so withdrawing it again makes no difference and nothing
    // is sent.
    EXPECT_FALSE(r.forced);
    EXPECT_FALSE(r.published);
}

// Follows watching_monitor through true, false and null. False is a one-time announcement that
// takes the job keys with it, while null removes the key silently from the next frame.
TEST(AppPresenceFrameMerge, AClosedLiveViewIsAnnouncedOnceThenLeavesTheFrame) {
    Link link;
    link.send(AppPresenceState{.online = true, .watchingMonitor = true, .monitorJobId = u"job"_s,
                               .monitorMediaSeq = 4, .monitorRtmpUrl = u"rtmp://h/a"_s, .monitorCam = u"front"_s,
                               .monitorFrames = 1});
    // One retained and one unretained publication. The test stops here on failure because the
    // following steps need the live view to be open.
    ASSERT_EQ(link.published.size(), 2u);

    PresenceMergeResult r = link.send(AppPresenceState{.online = true, .watchingMonitor = false});
    // The closing state itself says only watching_monitor false. The job id, sequence 4, URL and
    // camera in the announcement come from the frame in force, which is cleaned up only after
    // publishing.
    EXPECT_EQ(link.published,
              link.once(R"({"msg_type":"app_presence","app_online":true,"watching_monitor":false,"monitor_job_id":"job",)"
                        R"("monitor_media_seq":4,"monitor_rtmp_url":"rtmp://h/a","monitor_cam":"front","monitor_frames":1})"));
    EXPECT_TRUE(r.published);
    // Only the stream mode persists.
    EXPECT_EQ(show(link.frame), R"({"msg_type":"app_presence","app_online":true,"monitor_frames":1})");

    // The next keep-alive does not announce it again.
    r = link.send(AppPresenceState{.online = true});
    // The false value has left the frame and the keep-alive does not mention it, so the two frames
    // are equal again.
    EXPECT_FALSE(r.published);

    // Withdrawing with null removes the key without a second announcement.
    link.send(AppPresenceState{.online = true, .watchingMonitor = true});
    r = link.send(R"({"watching_monitor":null})");
    // The frame still changed, so it is published, but without any watching_monitor key. A
    // receiver sees the key disappear and not turn false.
    EXPECT_EQ(link.published, link.once(R"({"msg_type":"app_presence","app_online":true,"monitor_frames":1})"));
    EXPECT_EQ(show(link.frame), R"({"msg_type":"app_presence","app_online":true,"monitor_frames":1})");
}

// Command and cancel keys are one-shot: they are part of what is published and are then taken out
// of the frame. That way a later unrelated change cannot send an old command again.
TEST(AppPresenceFrameMerge, CommandsAndCancelsArePublishedEveryTimeAndOnlyOnce) {
    struct Case {
        const char *name;
        AppPresenceState state;
        const char *published;
        // The frame expected to remain in force after publishing.
        const char *after;
    };
    const std::vector<Case> cases = {
        {"monitor-on command",
         {.online = true, .monitorJobId = u"j"_s, .cmdId = 5, .cmd = 1},
         R"({"msg_type":"app_presence","app_online":true,"monitor_job_id":"j","cmd_id":5,"cmd":1})",
         R"({"msg_type":"app_presence","app_online":true,"monitor_job_id":"j"})"},
        {"cancel without a command",
         {.online = true, .cancelUpload = true},
         R"({"msg_type":"app_presence","app_online":true,"cancel_upload":true})",
         R"({"msg_type":"app_presence","app_online":true})"},
        {"offline media stop",
         {.online = false, .watchingMonitor = false, .cancelUpload = true, .cmdId = 9, .cmd = 4},
         R"({"msg_type":"app_presence","app_online":false,"cmd_id":9,"cmd":4,"watching_monitor":false,"cancel_upload":true})",
         R"({"msg_type":"app_presence","app_online":false})"},
    };
    for (const Case &c : cases) {
        Link link;
        // Three identical rounds show that repeating a command is never treated as a duplicate.
        // The text stays the same each time because the one-shot keys were removed and are
        // appended afresh, as with cmd_id 5 and cmd 1 behind monitor_job_id.
        for (int round = 0; round < 3; ++round) {
            PresenceMergeResult r = link.send(c.state);
            EXPECT_TRUE(r.published) << c.name << " round " << round;
            EXPECT_EQ(link.published, link.once(c.published)) << c.name << " round " << round;
            // Shows which keys persist: the job id of the monitor-on command stays, while cmd_id
            // and cmd go.
            EXPECT_EQ(show(link.frame), std::string(c.after)) << c.name << " round " << round;
        }
        // Once the sender stops repeating the command, nothing more goes out.
        EXPECT_FALSE(link.send(R"({})").published) << c.name;
    }
}

// The order of keys in the frame depends on its history and not on the fixed order of toJson. A
// new key goes to the end, a changed one stays where it is, and a withdrawn one loses its place.
TEST(AppPresenceFrameMerge, KeysKeepTheirPlaceAndAReturningKeyIsAppended) {
    Link link;
    link.send(AppPresenceState{.online = true, .watchingStorage = true, .monitorFrames = 0});
    link.send(AppPresenceState{.online = true, .maxDelayMs = 5000});
    // The delay limit comes last here because it arrived second, although toJson would write it
    // before watching_storage.
    EXPECT_EQ(show(link.frame), R"({"msg_type":"app_presence","app_online":true,"watching_storage":true,)"
                                R"("monitor_frames":0,"app_max_delay_ms":5000})");

    // A new value keeps the key in place.
    link.send(AppPresenceState{.online = true, .watchingStorage = false});
    EXPECT_EQ(link.frame.keys(), (QStringList{u"msg_type"_s, u"app_online"_s, u"watching_storage"_s,
                                              u"monitor_frames"_s, u"app_max_delay_ms"_s}));

    // Withdrawn, then back: now last.
    PresenceMergeResult r = link.send(R"({"watching_storage":null})");
    EXPECT_EQ(link.published, link.once(R"({"msg_type":"app_presence","app_online":true,"monitor_frames":0,"app_max_delay_ms":5000})"));
    link.send(AppPresenceState{.online = true, .watchingStorage = true});
    EXPECT_EQ(link.published, link.once(R"({"msg_type":"app_presence","app_online":true,"monitor_frames":0,)"
                                        R"("app_max_delay_ms":5000,"watching_storage":true})"));

    // The log-only reason never reaches the frame.
    OrderedJson offline = AppPresenceState{.online = false}.toJson();
    // Added by hand after toJson, as an extra key of the state that merge has to filter out before
    // publishing.
    offline.insert(u"dbg_reason"_s, u"paused"_s);
    r = link.send(offline);
    // Going offline replaces app_online in place and clears nothing else: the stream mode, delay
    // limit and storage flag all remain.
    EXPECT_EQ(link.published, link.once(R"({"msg_type":"app_presence","app_online":false,"monitor_frames":0,)"
                                        R"("app_max_delay_ms":5000,"watching_storage":true})"));
    // The result keeps the frame from before the merge next to the one after it, so a caller can
    // see the change from online to offline.
    EXPECT_TRUE(r.previous.value(u"app_online"_s).toBool());
    // The fallback of true makes this fail if the key is missing, so it proves an actual false
    // value.
    EXPECT_FALSE(r.merged.value(u"app_online"_s).toBool(true));
}

// ---- wire form --------------------------------------------------------------

TEST(AppPresenceFramePayload, TheTerminalIdOfTheLinkReplacesOrIsAppended) {
    struct Case {
        const char *name;
        const char *frame;
        // Zero stands for no terminal id on the link. In that case an id already in the frame,
        // such as 3, is left alone.
        qint64 appSessionId;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"no terminal id: as it is", R"({"msg_type":"app_presence","app_online":true,"app_session_id":3})", 0,
         R"({"msg_type":"app_presence","app_online":true,"app_session_id":3})"},
        {"appended last when absent", R"({"msg_type":"app_presence","app_online":true,"watching_storage":true})", 77,
         R"({"msg_type":"app_presence","app_online":true,"watching_storage":true,"app_session_id":77})"},
        {"replaces a state's value in its place",
         R"({"msg_type":"app_presence","app_online":true,"app_session_id":3,"watching_storage":true})", 65535,
         R"({"msg_type":"app_presence","app_online":true,"app_session_id":65535,"watching_storage":true})"},
    };
    for (const Case &c : cases) {
        const OrderedJson frame = json(c.frame);
        EXPECT_EQ(show(AppPresenceFrame::payload(frame, c.appSessionId)), std::string(c.expected)) << c.name;
        EXPECT_EQ(show(frame), std::string(c.frame)) << c.name << ": the frame in force is not changed";
    }

    EXPECT_EQ(show(AppPresenceFrame::openingFrame()), R"({"msg_type":"app_presence","app_online":true})");
    EXPECT_EQ(show(AppPresenceFrame::offlineFrame()), R"({"msg_type":"app_presence","app_online":false})");
    // Zero again leaves the key out, so this payload equals the plain offline frame; with 1 the id
    // is appended as the last key.
    EXPECT_EQ(show(AppPresenceFrame::lastWillPayload(0)), R"({"msg_type":"app_presence","app_online":false})");
    EXPECT_EQ(show(AppPresenceFrame::lastWillPayload(1)),
              R"({"msg_type":"app_presence","app_online":false,"app_session_id":1})");
}

// Guards against characters being lost, escaped or encoded twice between the state and the wire
// bytes.
TEST(AppPresenceFramePayload, NonAsciiValuesFromTheCloudGoOutAsUtf8) {
    // Latin-1 range, a CJK camera name, and a character outside the BMP.
    const QString cam = u"caméra 前鏡頭 \U0001F697"_s;
    Link link;
    link.send(AppPresenceState{.online = true, .watchingMonitor = true, .monitorJobId = u"jöb"_s, .monitorCam = cam});
    ASSERT_EQ(link.published.size(), 2u);
    const QByteArray wire = AppPresenceFrame::payload(link.frame, 9);
    const QByteArray expected =
        QByteArray(R"({"msg_type":"app_presence","app_online":true,"watching_monitor":true,"monitor_job_id":")") +
        u"jöb"_s.toUtf8() + R"(","monitor_cam":")" + cam.toUtf8() + R"(","app_session_id":9})";
    EXPECT_EQ(show(wire), show(expected));
    // A strict UTF-8 reader on the device side gets the same values back.
    std::optional<OrderedJson> back = OrderedJson::parse(wire);
    ASSERT_TRUE(back.has_value());
    // Parsing the bytes again checks the round trip independently of how the expected bytes were
    // put together.
    EXPECT_EQ(back->value(u"monitor_cam"_s).toString(), cam);
    EXPECT_EQ(back->value(u"monitor_job_id"_s).toString(), u"jöb"_s);
}

// ---- the worker's helpers ---------------------------------------------------

TEST(AppPresenceFrameHelpers, EqualityNeverHoldsForCommandsOrCancels) {
    struct Case {
        const char *name;
        const char *a;
        const char *b;
        // True needs the same set of keys with equal values. A key holding null still counts as
        // present, and a command or cancel key on either side makes the answer false, even for
        // identical frames.
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same keys and values", R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})", true},
        {"order does not matter", R"({"a":1,"b":"x"})", R"({"b":"x","a":1})", true},
        {"integer and whole double", R"({"a":1})", R"({"a":1.0})", true},
        {"different value", R"({"a":1})", R"({"a":2})", false},
        {"different kind", R"({"a":1})", R"({"a":"1"})", false},
        {"extra key", R"({"a":1})", R"({"a":1,"b":null})", false},
        {"other key", R"({"a":1})", R"({"b":1})", false},
        {"command in both", R"({"cmd_id":1})", R"({"cmd_id":1})", false},
        {"code in one", R"({"cmd":1})", R"({})", false},
        {"cancel in the other", R"({})", R"({"cancel_upload":true})", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AppPresenceFrame::_stateEquals(json(c.a), json(c.b)), c.equal) << c.name;
}

// Checks two views of the same frame: whether it counts as a request, and the short tag used in
// log lines. They use different keys, since watching_monitor appears in the tag but does not make
// a frame a request.
TEST(AppPresenceFrameHelpers, RequestsAndSummaries) {
    struct Case {
        const char *frame;
        bool request;
        // The parts are joined by spaces in the order file list, command, cancel, watching,
        // whatever the key order of the frame. A missing source prints as null, and a frame with
        // none of these parts gives keepalive-only.
        const char *tag;
    };
    const std::vector<Case> cases = {
        {R"({"msg_type":"app_presence","app_online":true})", false, "keepalive-only"},
        {R"({"app_online":true,"watching_storage":true,"app_max_delay_ms":5000})", false, "keepalive-only"},
        {R"({"watching_monitor":false})", false, "watching=false"},
        {R"({"filelist_req_id":"","filelist_source":"tf","filelist_page":0})", true, "filelist=/tf/p0"},
        {R"({"filelist_req_id":"r9","filelist_page":2})", true, "filelist=r9/null/p2"},
        {R"({"filelist_req_id":null,"cmd_id":null,"cancel_upload":null})", false, "keepalive-only"},
        {R"({"cmd_id":3,"cmd":1,"watching_monitor":true})", true, "cmd_id=3/cmd=1 watching=true"},
        {R"({"cancel_upload":true})", true, "cancel_upload"},
        {R"({"watching_monitor":false,"cancel_upload":true,"cmd_id":4,"cmd":4,"filelist_req_id":"a","filelist_source":"usb","filelist_page":1})",
         true, "filelist=a/usb/p1 cmd_id=4/cmd=4 cancel_upload watching=false"},
    };
    for (const Case &c : cases) {
        const OrderedJson frame = json(c.frame);
        // An empty request id counts as a request here, although merge does not force a
        // publication for it. A null value counts as absent.
        EXPECT_EQ(AppPresenceFrame::_payloadIsRequest(frame), c.request) << c.frame;
        EXPECT_EQ(AppPresenceFrame::_payloadTag(frame).toStdString(), std::string(c.tag)) << c.frame;
    }
}

// ---- worker messages --------------------------------------------------------

TEST(PresenceMessages, EachMessageHasItsFixedKeysInOrder) {
    // All fields get distinct values, so two swapped keys would show up in the expected text and
    // in the round trip through readConnect below.
    const PresenceConnect connect{.uid = u"0123456789abcdef0123456789abcdef"_s,
                                  .host = u"127.0.0.1"_s,
                                  .port = 8883,
                                  .tls = true,
                                  .clientId = u"app_1_hb"_s,
                                  .username = u"user"_s,
                                  .password = u"secret"_s,
                                  .deviceId = u"dev-9"_s,
                                  .appSessionId = 12};
    struct Case {
        OrderedJson message;
        PresenceMessageType type;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {PresenceMessage::connect(connect), PresenceMessageType::Connect,
         R"({"type":"connect","uid":"0123456789abcdef0123456789abcdef","host":"127.0.0.1","port":8883,"tls":true,)"
         R"("clientId":"app_1_hb","username":"user","password":"secret","deviceId":"dev-9","appSessionId":12})"},
        {PresenceMessage::state(u"U"_s, json(R"({"watching_storage":null,"app_online":true})")),
         PresenceMessageType::State, R"({"type":"state","uid":"U","state":{"watching_storage":null,"app_online":true}})"},
        {PresenceMessage::disconnect(u"U"_s, false), PresenceMessageType::Disconnect,
         R"({"type":"disconnect","uid":"U","announce":false})"},
        {PresenceMessage::statusSeenElsewhere(u"U"_s), PresenceMessageType::StatusSeenElsewhere,
         R"({"type":"status_seen_elsewhere","uid":"U"})"},
        {PresenceMessage::mediaSeen(u"U"_s), PresenceMessageType::MediaSeen, R"({"type":"media_seen","uid":"U"})"},
        {PresenceMessage::monitorExitGrace(u"U"_s), PresenceMessageType::MonitorExitGrace,
         R"({"type":"monitor_exit_grace","uid":"U"})"},
        {PresenceMessage::shutdown(), PresenceMessageType::Shutdown, R"({"type":"shutdown"})"},
        {PresenceMessage::alive(), PresenceMessageType::Alive, R"({"type":"alive"})"},
        {PresenceMessage::mcuOffline(u"U"_s, 15001), PresenceMessageType::McuOffline,
         R"({"type":"mcu_offline","uid":"U","elapsedMs":15001})"},
        {PresenceMessage::mcuAlive(u"U"_s), PresenceMessageType::McuAlive, R"({"type":"mcu_alive","uid":"U"})"},
        {PresenceMessage::cssReady(u"U"_s), PresenceMessageType::CssReady, R"({"type":"css_ready","uid":"U"})"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(show(c.message), std::string(c.expected));
        // Reads the type back from the built message, which ties each builder to the enum value
        // the receiver will act on.
        EXPECT_EQ(PresenceMessage::typeOf(c.message), c.type) << c.expected;
    }

    // Writing and reading must agree on every field that takes part in the comparison, so a field
    // added to one side only can be caught here.
    EXPECT_EQ(PresenceMessage::readConnect(PresenceMessage::connect(connect)), connect);
    const OrderedJson state = PresenceMessage::state(u"U"_s, json(R"({"b":1,"a":null})"));
    EXPECT_EQ(PresenceMessage::uid(state), u"U"_s);
    // The nested state must keep its null entries and its key order. A dropped null would no
    // longer withdraw the key when the state is merged.
    EXPECT_EQ(PresenceMessage::stateOf(state).keys(), (QStringList{u"b"_s, u"a"_s}));
    EXPECT_EQ(PresenceMessage::elapsedMs(PresenceMessage::mcuOffline(u"U"_s, 30000)), 30000);
}

// Anything unexpected yields no type instead of an error: values that are not objects, a missing
// or numeric type, an unknown word, and "Alive", because the match is case-sensitive.
TEST(PresenceMessages, ReceiversIgnoreWhatIsNotAKnownMessage) {
    for (const char *text : {R"("connect")", R"(["alive"])", "null", R"({})", R"({"type":"Alive"})",
                             R"({"type":"reboot","uid":"U"})", R"({"type":1})"})
        EXPECT_FALSE(PresenceMessage::typeOf(json(text)).has_value()) << text;

    // A connect without a terminal id reads it as none (0); the announcement
    // is the default of a disconnect.
    const PresenceConnect bare = PresenceMessage::readConnect(json(R"({"type":"connect","uid":"U","appSessionId":null})"));
    // Here the id is present but null, which is read just like a missing one.
    EXPECT_EQ(bare.appSessionId, 0);
    EXPECT_EQ(bare.uid, u"U"_s);
    // A missing tls key reads as false, so a sender that wants TLS has to say so.
    EXPECT_FALSE(bare.tls);
    EXPECT_TRUE(PresenceMessage::announce(json(R"({"type":"disconnect","uid":"U"})")));
    EXPECT_TRUE(PresenceMessage::announce(PresenceMessage::disconnect(u"U"_s, true)));
    EXPECT_FALSE(PresenceMessage::announce(PresenceMessage::disconnect(u"U"_s, false)));
}

}  // namespace
