/*
 * Tests the stream check that saves a network body to a temporary file and counts its MPEG-TS
 * packets by PID instead of playing it. Two suites work on a bare state object: they feed it
 * packets or set its fields and read back counters and texts. The fixture suite runs the whole
 * path against a local HTTP host: check() builds a state and starts it, and the test then pumps
 * the event loop until the state reports its end. The source clip is made by ffmpeg and shared
 * between tests, while the log, the language and the home folder start afresh for each fixture
 * test.
 */
#include "playback/device_video_player_page_state.h"

#include "core/app_paths.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "support/fake_clock.h"
#include "support/media_tools.h"
#include "support/printed_lines.h"
#include "support/temp_home.h"

#include "file_host.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Tests the condition before the deadline, so a state that is already finished returns true
// without handling an event. The download advances only inside processEvents, which returns early
// when nothing is pending; the loop therefore keeps polling until the real-time deadline and then
// yields false.
bool spinDumpUntil(const std::function<bool()> &done, int ms = 15000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// One 188-byte packet of `pid`, its payload filled with `fill`.
QByteArray tsPacket(int pid, char fill = '\0') {
    QByteArray packet(188, fill);
    packet[0] = 0x47;
    // 0x40 marks the start of a payload unit and the low five bits are the top of the 13-bit PID.
    // For 0x1FFF the two bytes become 0x5F 0xFF, for 0x100 they become 0x41 0x00.
    packet[1] = char(0x40 | ((pid >> 8) & 0x1F));
    packet[2] = char(pid & 0xFF);
    // Payload only, with no adaptation field, and a continuity counter of 0.
    packet[3] = 0x10;
    return packet;
}

// An MPEG-TS of video and audio, made by ffmpeg once per process.
QString tsClip() {
    const QString path = media::workDir() + u"/dump_source.ts"_s;
    // The file itself is the cache: a later test finds it and skips ffmpeg. When the run fails the
    // path comes back empty, which callers must assert on before they use it.
    if (QFile::exists(path)) return path;
    const media::ToolRun run = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=320x240:rate=25"_s, u"-f"_s,
                      u"lavfi"_s, u"-i"_s, u"sine=frequency=440:duration=2"_s, u"-frames:v"_s, u"50"_s, u"-c:v"_s,
                      u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-c:a"_s, u"aac"_s, u"-shortest"_s, u"-f"_s,
                      u"mpegts"_s, path});
    return run.ok() ? path : QString();
}

// The stream ids ffprobe reads ("0x100" ...), as numbers.
QList<int> probedStreamIds(const QString &path) {
    const media::ToolRun run = media::runTool(
        u"ffprobe"_s, {u"-v"_s, u"error"_s, u"-show_entries"_s, u"stream=id"_s, u"-of"_s, u"csv=p=0"_s, path});
    QList<int> ids;
    // A failed probe gives an empty list, so callers check the size before looping, or the loop
    // would pass without testing anything.
    if (!run.ok()) return ids;
    for (const QByteArray &line : run.out.split('\n')) {
        const QByteArray text = line.trimmed();
        if (text.isEmpty()) continue;
        bool ok = false;
        // Base 0 lets the prefix choose the radix: "0x100" is read as 256. For a transport stream
        // this id is the PID, so it can be compared with the counted PIDs directly.
        const int id = text.toInt(&ok, 0);
        // The streams are listed once more under their program.
        if (ok && !ids.contains(id)) ids << id;
    }
    return ids;
}

// Gives each test its own home folder and HTTP host. The host is declared last and so is destroyed
// first, while the home folder still exists.
class PlayerStreamDump : public ::testing::Test {
protected:
    void SetUp() override {
        LogBuffer::resetForTests();
        L10n::resetForTests();
        // A fatal failure here makes gtest skip the test body, so no test runs against a host that
        // has no port.
        ASSERT_TRUE(host.listen());
    }
    void TearDown() override {
        // The log is shown for failed tests alone, to keep passing runs quiet.
        if (HasFailure())
            for (const QString &line : printedLines()) std::cout << line.toStdString() << "\n";
    }

    // Returns as soon as start() does, usually with the download still under way. The caller keeps
    // the state alive and pumps events; whatever can be read before that is what start() does
    // synchronously.
    std::unique_ptr<DeviceVideoPlayerPageState> check(const QString &path) {
        DeviceVideoPlayerPage page;
        page.title = u"clip"_s;
        page.url = host.url(path);
        page.verifyDump = true;
        auto state = std::make_unique<DeviceVideoPlayerPageState>(page);
        state->start();
        return state;
    }
    static QStringList dumpsIn(const QString &dir) { return QDir(dir).entryList({u"monitor_dump_*"_s}, QDir::Files); }

    TempHome home;
    cloudsim::FileHost host;
};

}  // namespace

// Feeds byte chunks straight into the packet counter, without start(), a file or a network.
TEST(PlayerStreamDumpCounter, PacketsAcrossChunksGarbageAndResync) {
    struct Case {
        const char *why;
        QList<QByteArray> chunks;
        qint64 total;
        qint64 nulls;
        // Null packets are left out of this map and show up in `nulls` alone, so `total` equals
        // `nulls` plus the sum of these counts.
        QMap<int, qint64> pids;
        qsizetype kept;  // bytes left for the next chunk
    };
    // 0x1FFF is the PID that MPEG-TS reserves for null packets.
    const QByteArray a = tsPacket(0x100), n = tsPacket(0x1FFF), b = tsPacket(0x0101, 'x');
    // A packet whose payload holds sync bytes: they are data, not starts.
    const QByteArray syncFilled = tsPacket(0x0102, 0x47);
    // The false start can be traced by hand. After `a` come 00 47 7A 7A and then `b`. The 00 is
    // skipped and a packet begins at 47, with PID (0x7A & 0x1F) << 8 | 0x7A = 0x1A7A. It takes 188
    // of the 191 bytes left, so the last three 'x' bytes of `b` stay in the buffer. In the flag
    // case 0xFA & 0x1F is 0x1A, the same high bits as in 0x1ABC.
    const Case cases[] = {
        {"two packets, a real PID and a null one", {a + n}, 2, 1, {{0x100, 1}}, 0},
        {"split across two chunks: counted when its last byte comes", {a.left(100), a.mid(100)}, 1, 0, {{0x100, 1}}, 0},
        {"split after one byte", {a.left(1), a.mid(1) + n}, 2, 1, {{0x100, 1}}, 0},
        {"an incomplete packet waits", {a + n.left(187)}, 1, 0, {{0x100, 1}}, 187},
        {"garbage before the first sync byte is skipped", {QByteArray("\x01\x02\x03garbage") + a}, 1, 0, {{0x100, 1}}, 0},
        {"garbage without any sync byte leaves nothing", {QByteArray(500, '\x11')}, 0, 0, {}, 0},
        {"a lost sync moves one byte and searches again",
         {a + QByteArray("\x00\x11zz", 4) + b}, 2, 0, {{0x100, 1}, {0x0101, 1}}, 0},
        // Only the first byte of a packet is tested: a 0x47 in the garbage
        // is taken for a start, and the real packet after it is cut.
        {"a sync byte inside garbage is taken for a start",
         {a + QByteArray("\x00\x47zz", 4) + b}, 2, 0, {{0x100, 1}, {0x1A7A, 1}}, 3},
        {"sync bytes inside a payload are skipped with the packet", {syncFilled + a}, 2, 0, {{0x102, 1}, {0x100, 1}}, 0},
        {"the 13-bit PID ignores the flag bits", {QByteArray(tsPacket(0x1ABC)).replace(1, 1, "\xFA")}, 1, 0, {{0x1ABC, 1}}, 0},
        {"only nulls", {n + n + n}, 3, 3, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Counters and buffer build up over calls, so each case needs a new state.
        DeviceVideoPlayerPageState state(DeviceVideoPlayerPage{});
        for (const QByteArray &chunk : c.chunks) state._feedTs(chunk);
        EXPECT_EQ(state._tsTotal, c.total);
        EXPECT_EQ(state._tsNull, c.nulls);
        EXPECT_EQ(state._pidCounts, c.pids);
        EXPECT_EQ(state._tsBuffer.size(), c.kept);
        // Holds for every case: after a feed less than one whole packet may remain, which keeps
        // the buffer bounded however long the stream runs.
        EXPECT_LE(state._tsBuffer.size(), 187);
    }
}

TEST(PlayerStreamDumpTexts, ByteCountsNamesAndTheStatisticsView) {
    // The unit follows from the byte count, not from the rounded figure: 1048575 is still below 1
    // MB and so reads "1024.0 KB". KB takes one decimal and MB two; 10486 bytes above 5 MB are
    // just enough for the .01.
    const std::pair<qint64, const char *> sizes[] = {
        {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},    {1536, "1.5 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.00 MB"}, {5 * 1048576 + 10486, "5.01 MB"},
    };
    for (const auto &[count, text] : sizes) EXPECT_EQ(DeviceVideoPlayerPageState::_fmtBytes(count), QString::fromUtf8(text));

    // The ending is matched on the path without regard to case. The query is ignored in both
    // directions: "?t=1" does not hide a .FLV, and "?f=.flv" does not turn a .ts into one.
    EXPECT_TRUE(DeviceVideoPlayerPageState::_isCdnFlvUri(QUrl(u"http://127.0.0.1:1/a/clip.FLV?t=1"_s)));
    EXPECT_TRUE(DeviceVideoPlayerPageState::_isCdnFlvUri(QUrl(u"http://127.0.0.1:1/live.flv"_s)));
    EXPECT_FALSE(DeviceVideoPlayerPageState::_isCdnFlvUri(QUrl(u"http://127.0.0.1:1/x.ts?f=.flv"_s)));
    EXPECT_EQ(DeviceVideoPlayerPageState::_dumpFileName(1765000000123, false), u"monitor_dump_1765000000123.ts"_s);

    // The 376-byte body of the edge case, shown as the view shows it.
    TempHome home;
    // The texts below are compared in the default language, so one left over from another test
    // must go first.
    L10n::resetForTests();
    FakeClock clock;
    DeviceVideoPlayerPage page;
    DeviceVideoPlayerPageState state(page);
    // Builds the lines anew at each call, because they depend on the counters, the clock and the
    // language at that moment.
    auto texts = [&] {
        QStringList out;
        for (const auto &line : state._dumpLines()) out << line.text;
        return out;
    };
    QStringList lines = texts();
    // The lines are addressed by position from here on, so a different count has to stop the test
    // before an index runs past the end.
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines[0], u"数据抓包验证（不播放，只存盘+统计）"_s);
    EXPECT_EQ(lines[1], u"状态: 准备中…"_s);
    EXPECT_EQ(lines[2], u"文件: -"_s);
    EXPECT_EQ(lines[3], u"已接收: 0 B   速率: 0 B/s   用时: 0.0s"_s);
    EXPECT_EQ(lines[5], u"各 PID 计数:\n(暂无非空包)"_s);
    EXPECT_EQ(lines[7], u"等待数据…"_s);  // an empty stream
    // With no packet counted yet the verdict is not a warning; that kind needs packets that are
    // all null.
    EXPECT_EQ(state._dumpLines()[7].kind, DeviceVideoPlayerPageState::DumpLineKind::good);

    state._feedTs(tsPacket(0x1FFF));
    EXPECT_EQ(state._dumpLines()[7].kind, DeviceVideoPlayerPageState::DumpLineKind::warning);  // nulls only
    EXPECT_TRUE(texts()[7].startsWith(u"⚠ 只收到空包(null)"_s));

    state._feedTs(tsPacket(0x0100));
    state._dumpStartedAt = clock.monotonicMs();
    // Set by hand to the size of the two packets fed, 2 × 188. Over the 2500 ms advanced below
    // this is 150.4 bytes per second, shown as 150.
    state._dumpBytes = 376;
    clock.advance(2500);
    lines = texts();
    EXPECT_EQ(lines[3], u"已接收: 376 B   速率: 150 B/s   用时: 2.5s"_s);
    EXPECT_EQ(lines[4], u"TS 包: 总=2  空包(null)=1  真实=1"_s);
    EXPECT_EQ(lines[5], u"各 PID 计数:\n0x0100×1"_s);
    EXPECT_TRUE(lines[7].startsWith(u"✓ 收到真实 PID 数据"_s));
    state._feedTs(tsPacket(0x1ABC) + tsPacket(0x0021) + tsPacket(0x0021));
    // PIDs are ordered by number, not by arrival or count, and written as four lower-case hex
    // digits.
    EXPECT_EQ(texts()[5], u"各 PID 计数:\n0x0021×2   0x0100×1   0x1abc×1"_s);
    // This second form has decimal keys: 0x0021 is 33, 0x0100 is 256 and 0x1ABC is 6844.
    EXPECT_EQ(state._pidCountsText(), u"{33: 2, 256: 1, 6844: 1}"_s);

    // In English the figures stay as they are.
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(texts()[4], u"TS packets: total=5  null=1  real=4"_s);
    // The language is global, so it is put back for the tests that follow.
    L10n::resetForTests();
}

TEST_F(PlayerStreamDump, AnMpegTsIsSavedByteForByteAndItsPidsCounted) {
    const QString source = tsClip();
    ASSERT_FALSE(source.isEmpty()) << media::lastError().toStdString();
    cloudsim::FileServeOptions chunked;
    // 1000 bytes are five packets and 60 bytes over, so packets straddle the served chunks.
    chunked.chunkBytes = 1000;  // never a whole number of packets per chunk
    chunked.contentType = "video/mp2t";
    host.addFile(u"/clip.ts"_s, source, chunked);

    auto state = check(u"/clip.ts"_s);
    ASSERT_TRUE(spinDumpUntil([&] { return state->_dumpFinished; })) << state->_dumpStatus().toStdString();
    EXPECT_EQ(state->_dumpStatus(), u"流已结束 (EOF)"_s);
    ASSERT_TRUE(state->_dumpPath.has_value());
    const QString path = *state->_dumpPath;
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(home.temp()).absoluteFilePath());
    EXPECT_TRUE(QRegularExpression(u"^monitor_dump_[0-9]+\\.ts$"_s).match(QFileInfo(path).fileName()).hasMatch());

    const QByteArray original = media::readFile(source);
    EXPECT_EQ(media::readFile(path), original);
    EXPECT_EQ(state->_dumpBytes, original.size());
    // The clip is a whole number of 188-byte packets, so the total is an exact quotient and
    // nothing stays in the buffer.
    EXPECT_EQ(state->_tsTotal, original.size() / 188);
    EXPECT_EQ(state->_tsBuffer.size(), 0);
    const QList<int> ids = probedStreamIds(source);
    // One video and one audio stream went into the clip.
    ASSERT_EQ(ids.size(), 2);
    for (int id : ids) EXPECT_GT(state->_pidCounts.value(id), 0) << "pid " << id;
    EXPECT_EQ(state->_firstBytesHex, QString::fromLatin1(original.left(16).toHex(' ')));
    EXPECT_TRUE(printed(u"[VERIFY] open path="_s + path + u" status=200 contentType=video/mp2t"_s));
    EXPECT_TRUE(printed(u"[VERIFY] done path="_s + path + u" bytes="_s + QString::number(original.size()) +
                        u" tsTotal="_s + QString::number(original.size() / 188)));

    // The screen goes: the file stays, the owner's only, and the totals are
    // logged once more.
    state->dispose();
    EXPECT_TRUE(printed(u"[VERIFY] dispose path="_s + path));
    EXPECT_TRUE(printed(u" finished=true"_s));
    ASSERT_TRUE(QFile::exists(path));
    // The mask spans the owner, user, group and other bits. Equality therefore also proves that
    // group and others have no access.
    EXPECT_EQ(QFile::permissions(path) & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(media::readFile(path), original);
    // The request was a plain GET with nothing of ours added.
    ASSERT_EQ(host.journal(u"/clip.ts"_s).size(), 1);
    EXPECT_EQ(host.journal(u"/clip.ts"_s).first().method, "GET");
    EXPECT_TRUE(host.violations().isEmpty());
}

TEST_F(PlayerStreamDump, RefusalsDropsAndEndsOfStream) {
    const QString source = tsClip();
    ASSERT_FALSE(source.isEmpty()) << media::lastError().toStdString();
    const qint64 size = QFileInfo(source).size();

    cloudsim::FileServeOptions refused;
    refused.status = 404;
    // The blanks and the line break around the text must be gone from the status shown.
    refused.errorBody = "  no such clip here\n";
    refused.contentType = "text/plain";
    host.addFile(u"/gone.ts"_s, source, refused);
    cloudsim::FileServeOptions dropped;
    // The whole clip is sent, but 5000 bytes fewer than promised, so the end of the connection
    // counts as an error and not as a normal end.
    dropped.declaredLength = size + 5000;  // the connection ends before the length
    host.addFile(u"/dropped.ts"_s, source, dropped);
    cloudsim::FileServeOptions open;
    open.contentLength = false;  // the body ends with the connection
    host.addFile(u"/open.FLV"_s, source, open);

    {
        SCOPED_TRACE("a refusal shows its status and body");
        auto state = check(u"/gone.ts"_s);
        ASSERT_TRUE(spinDumpUntil([&] { return state->_dumpFinished; }));
        EXPECT_EQ(state->_dumpStatus(), u"连接被拒绝 (HTTP 404) no such clip here"_s);
        // The body of a refusal goes into the status and is neither counted nor saved. The dump
        // file exists all the same, but empty.
        EXPECT_EQ(state->_dumpBytes, 0);
        EXPECT_EQ(state->_dumpClient, nullptr);
        EXPECT_EQ(media::readFile(*state->_dumpPath), QByteArray());
        EXPECT_TRUE(printed(u"status=404 contentType=text/plain"_s));
    }
    {
        SCOPED_TRACE("a drop keeps what came and shows the error");
        auto state = check(u"/dropped.ts"_s);
        ASSERT_TRUE(spinDumpUntil([&] { return state->_dumpFinished; }));
        EXPECT_TRUE(state->_dumpStatus().startsWith(u"出错: "_s)) << state->_dumpStatus().toStdString();
        // The prefix alone is four characters long, so a longer status proves that an error text
        // follows it.
        EXPECT_GT(state->_dumpStatus().size(), 4);
        EXPECT_EQ(media::readFile(*state->_dumpPath), media::readFile(source));
        EXPECT_TRUE(printed(u"[VERIFY] error path="_s + *state->_dumpPath + u" bytes="_s + QString::number(size) +
                            u" err="_s));
    }
    {
        SCOPED_TRACE("a body without a length ends with its connection; .FLV saves .flv");
        auto state = check(u"/open.FLV"_s);
        ASSERT_TRUE(spinDumpUntil([&] { return state->_dumpFinished; }));
        EXPECT_EQ(state->_dumpStatus(), u"流已结束 (EOF)"_s);
        EXPECT_TRUE(state->_dumpPath->endsWith(u".flv"_s)) << state->_dumpPath->toStdString();
        EXPECT_EQ(state->_dumpBytes, size);
    }
    {
        SCOPED_TRACE("nobody listening: the start fails");
        // The port is read before the host closes, so the address is one where a listener has just
        // gone. This block has to stay last, since the blocks above need the host.
        const quint16 port = host.port();
        host.close();
        DeviceVideoPlayerPage page;
        page.url = QUrl(u"http://127.0.0.1:"_s + QString::number(port) + u"/clip.ts"_s);
        page.verifyDump = true;
        DeviceVideoPlayerPageState state(page);
        state.start();
        // Waits for the status text instead of the finished flag: a connection that was never made
        // is a failed start, not an error in the stream.
        ASSERT_TRUE(spinDumpUntil([&] { return state._dumpStatus().startsWith(u"启动失败: "_s); }))
            << state._dumpStatus().toStdString();
    }
}

TEST_F(PlayerStreamDump, ALinkPlantedAtTheNameFailsTheStartAndIsNotWrittenThrough) {
    const QString source = tsClip();
    ASSERT_FALSE(source.isEmpty()) << media::lastError().toStdString();
    host.addFile(u"/clip.ts"_s, source);
    FakeClock clock;  // the name the check will pick is known beforehand
    ASSERT_TRUE(QDir().mkpath(home.temp()));
    const QString target = home.root() + u"/victim.txt"_s;
    ASSERT_TRUE(media::writeFile(target, "keep me"));
    // The file name comes from the wall clock in milliseconds, so with the clock held still the
    // test can compute it and occupy it first.
    const QString name = DeviceVideoPlayerPageState::_dumpFileName(clock.wallMs(), false);
    ASSERT_TRUE(QFile::link(target, home.temp() + u'/' + name));

    auto state = check(u"/clip.ts"_s);
    // Read without pumping events: the file is opened, and the failure reported, inside start()
    // itself.
    EXPECT_TRUE(state->_dumpStatus().startsWith(u"启动失败: "_s)) << state->_dumpStatus().toStdString();
    EXPECT_TRUE(state->_dumpStatus().contains(name));
    EXPECT_EQ(state->_dumpSink, nullptr);
    EXPECT_EQ(state->_dumpClient, nullptr);
    // Gives a request the chance to go out. None does, because the file has to open before the
    // network is used.
    QCoreApplication::processEvents();
    EXPECT_TRUE(host.journal().isEmpty());
    EXPECT_EQ(media::readFile(target), QByteArray("keep me"));

    // A moment later the name is free and the check runs.
    clock.advance(1);
    auto next = check(u"/clip.ts"_s);
    ASSERT_TRUE(spinDumpUntil([&] { return next->_dumpFinished; })) << next->_dumpStatus().toStdString();
    EXPECT_EQ(next->_dumpStatus(), u"流已结束 (EOF)"_s);
    // The planted link, which is still there and is listed like a file, and the new dump.
    EXPECT_EQ(dumpsIn(home.temp()).size(), 2);
}

TEST_F(PlayerStreamDump, OldDumpsOfThisUserAreSweptWithoutFollowingLinks) {
    FakeClock clock;
    ASSERT_TRUE(QDir().mkpath(home.temp()));
    const QString dir = home.temp();
    // Writes a small file and sets its modification time back by `ageMs` from the fake clock. Qt
    // sets file times only through an open file, hence the second open; ReadWrite leaves the
    // content in place. EXPECT is used because ASSERT cannot appear in a function that returns a
    // value.
    const auto make = [&](const QString &name, qint64 ageMs) {
        const QString path = dir + u'/' + name;
        EXPECT_TRUE(media::writeFile(path, "dump"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        EXPECT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(clock.wallMs() - ageMs), QFileDevice::FileModificationTime));
        return path;
    };
    const qint64 day = 24LL * 3600 * 1000;
    make(u"monitor_dump_1.ts"_s, 2 * day);
    make(u"monitor_dump_2.flv"_s, 2 * day);
    // One minute short of a day is kept, while two days are removed.
    make(u"monitor_dump_3.ts"_s, day - 60000);       // fresh: kept
    make(u"monitor_dump_x.ts"_s, 2 * day);           // not a dump name
    make(u"monitor_dump_4.ts.part"_s, 2 * day);      // not a dump name
    const QString outside = home.root() + u"/old_target.ts"_s;
    ASSERT_TRUE(media::writeFile(outside, "other"));
    {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // The target is three days old, so a sweep that judged the link by its target would count
        // it as old.
        ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(clock.wallMs() - 3 * day), QFileDevice::FileModificationTime));
    }
    ASSERT_TRUE(QFile::link(outside, dir + u"/monitor_dump_5.ts"_s));
    ASSERT_TRUE(QDir().mkpath(dir + u"/monitor_dump_6.ts"_s));  // a folder of that name

    // Counts the first two files alone. The link and the folder carry matching names but are not
    // regular files.
    EXPECT_EQ(DeviceVideoPlayerPageState::sweepOldDumps(), 2);
    // QDir::System also lists links whose target is gone, so the planted link would still appear
    // if the sweep had deleted what it points to.
    QStringList left = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    left.sort();
    EXPECT_EQ(left, (QStringList{u"monitor_dump_3.ts"_s, u"monitor_dump_4.ts.part"_s, u"monitor_dump_5.ts"_s,
                                 u"monitor_dump_6.ts"_s, u"monitor_dump_x.ts"_s}));
    EXPECT_EQ(media::readFile(outside), QByteArray("other"));
    EXPECT_TRUE(printed(u"[VERIFY] old dumps removed n=2"_s));
}
