// The update check against a cloud stand-in acting as the download site and a
// second one as the cloud (the rollout gate), on the fake clock.

#include "cloud/app_auth_api.h"
#include "cloud/cloud_clients.h"
#include "cloud/cloud_http.h"
#include "cloud/download_site.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "device_call_state.h"
#include "home/app_update.h"
#include "hub/device_storage_api.h"
#include "platform/url_opener.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/download_site_env.h"
#include "support/fake_clock.h"
#include "support/mosquitto_fixture.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

// This build, as far as the tests are concerned.
const QString kStamp = u"20261208042840"_s;
const QString kPolicy = u"/api/app/update/policy"_s;
constexpr qint64 kDay = 86'400'000;

// A coroutine that finishes without suspending, so a scripted dialog is answered by the time it is
// awaited. The bool is taken by value and lives in the coroutine's own frame.
QCoro::Task<bool> answer(bool yes) { co_return yes; }

// A screen as the update check sees it: every call noted in order, the
// dialogs answered as scripted.
class ScriptedScreen : public AppUpdateContext {
public:
    // Read afresh on each stillShown() call, so a test can flip it while a check is suspended and
    // the check sees the screen go away.
    bool shown = true;
    bool download = false;   // the update dialog's answer
    bool openStore = false;  // the failure dialog's answer
    QStringList events;

    bool stillShown() const override { return shown; }
    // A plain function that returns a task: the event is noted when the dialog is asked for, not
    // when its answer is awaited, which keeps the list in call order.
    QCoro::Task<bool> showUpdateDialog(AppUpdateInfo info) override {
        events << u"update "_s + info.version;
        return answer(download);
    }
    QCoro::Task<bool> showFailureDialog(QString message) override {
        events << u"failure "_s + message;
        return answer(openStore);
    }
    // The duration is part of the noted text, so one string comparison covers both: the up-to-date
    // notice becomes "notice 已是最新版本 2000".
    void showNotice(const QString &text, qint64 durationMs) override {
        events << u"notice "_s + text + u" "_s + QString::number(durationMs);
    }
    // Noted even when no notice is up, which is why the expected lists of the manual check begin
    // with a "hide".
    void hideNotice() override { events << u"hide"_s; }
};

// What a check left behind, for a check that is still running.
struct Outcome {
    // Set last by checkInto(). Until then an empty `info` and an empty `error` mean "still
    // running", not "nothing found".
    bool done = false;
    std::optional<AppUpdateInfo> info;
    QString error;
};

// Runs a check without blocking the test. A QCoro task starts at the call and runs to its first
// real suspension, so the request is under way when this returns. The shared pointer is held by
// value in the coroutine frame, so the outcome outlives whichever side finishes first. An
// exception other than AppUpdateCheckError passes through and leaves `done` false.
QCoro::Task<> checkInto(std::shared_ptr<Outcome> out) {
    try {
        out->info = co_await AppUpdate::check();
    } catch (const AppUpdateCheckError &e) {
        out->error = e.message();
    }
    out->done = true;
}

// The services under test are process-wide, so they are reset both before and after each test;
// whatever one test leaves in them would otherwise reach the next. Preferences are not part of
// resetAll(): tests that care about them set or remove the keys themselves.
class AppUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAll();
        // The stamp and the opener go in after the reset, so the reset cannot undo them.
        AppUpdate::setBuildStampForTests(kStamp);
        // Captures `this`, so it must not outlive the fixture; the reset in TearDown() drops it.
        // The address is noted before the result is chosen, so a failed opening is still listed,
        // and `openerWorks` is read per call, so a test may change it midway.
        UrlOpener::install([this](const QUrl &url) {
            opened << url.toString();
            return UrlOpenResult{openerWorks, openerWorks ? QString() : u"no browser"_s};
        });
    }
    void TearDown() override {
        resetAll();
        pumpEvents(0);
    }
    static void resetAll() {
        AppUpdate::resetForTests();
        UrlOpener::resetForTests();
        CloudClients::resetForTests();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        LogBuffer::resetForTests();
        L10n::resetForTests();
    }
    // What a new start of the application forgets; the preferences stay.
    static void restart() {
        // Clears the once-per-run state that would make a second autoCheckOnce() return at once.
        // The stamp must be set again afterwards, because a build without a valid one refuses to
        // check.
        AppUpdate::resetForTests();
        AppUpdate::setBuildStampForTests(kStamp);
    }

    // Runs the check to its end and gives the message it failed with. A check that succeeds yields
    // a text that matches no expected message, so the comparison fails readably; any other
    // exception leaves the function and fails the test.
    QString fail(QCoro::Task<AppUpdateInfo> task) {
        try {
            runTask(std::move(task));
        } catch (const AppUpdateCheckError &e) {
            return e.message();
        }
        return u"(no failure)"_s;
    }
    QString siteUrl(const QString &path) const { return u"https://127.0.0.1:%1%2"_s.arg(site.port()).arg(path); }
    QString downloadPage() const { return siteUrl(u"/#download"_s); }
    int gateAsks() { return int(cloud.sim().journal(kPolicy).size()); }
    static QString storedVersion() { return AppUpdate::dismissedVersion(); }
    static qint64 storedAt() { return AppUpdate::dismissedAt(); }

    // Declaration order matters: members are built top down and destroyed bottom up, so `env` and
    // `siteEnv`, which are given `cloud` and `site`, come after them and are gone before them.
    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudSimInstance site;
    CloudTestEnv env{cloud};
    DownloadSiteEnv siteEnv{site};
    QStringList opened;
    bool openerWorks = true;
    // A member rather than a local, so that the `arrange` steps of the manual check's table,
    // written before any screen exists, reach the current row's screen through `this`.
    std::shared_ptr<ScriptedScreen> _screen;
};

// ---- versions -------------------------------------------------------------------

TEST_F(AppUpdateTest, VersionsNormaliseToTwelveDigitStampsOrNone) {
    struct Row {
        QString text;
        std::optional<QString> stamp;
    };
    // Fourteen digits lose their seconds: 20261208042840 becomes 202612080428. In dotted forms
    // short parts are padded on the left, so in "2026.12.8.428" the 8 becomes 08 and 428 becomes
    // 0428. With three parts the middle one is month and day together, so "2026.12.08" reads 12 as
    // 0012 and fails on month 00.
    const Row rows[] = {
        {u"20261208042840"_s, u"202612080428"_s},
        {u"202612080428"_s, u"202612080428"_s},
        {u"  202612080428\n"_s, u"202612080428"_s},
        {u"2026.1208.428"_s, u"202612080428"_s},
        {u"2026.12.8.428"_s, u"202612080428"_s},
        {u"2026.1208.0428"_s, u"202612080428"_s},
        {u"2026.1.1.0"_s, u"202601010000"_s},
        {u"2026.13.08.0428"_s, std::nullopt},  // month 13
        {u"26.1208.0428"_s, std::nullopt},     // a year of two digits
        {u"2026.12.08"_s, std::nullopt},       // three parts: month 00
        {u"v2026.1208.0428"_s, std::nullopt},  // a letter in front
        {u"2026.1208.2460"_s, std::nullopt},   // hour 24
        {u"2026.1208.2360"_s, std::nullopt},   // minute 60
        {u"2026.12.32.0000"_s, std::nullopt},  // day 32
        {u"2026.12.00.0000"_s, std::nullopt},  // day 0
        {u"2026..1208"_s, std::nullopt},       // an empty part
        {u"2026.1208.0428."_s, std::nullopt},
        {u"2026.12.08.04.28"_s, std::nullopt},  // five parts
        {u"2026.12345.0428"_s, std::nullopt},   // a part too long
        {u"2026120804284"_s, std::nullopt},     // 13 digits
        {u"202612080428401"_s, std::nullopt},   // 15 digits
        {u"20261208042840A"_s, std::nullopt},
        {u"２０２６１２０８０４２８"_s, std::nullopt},  // digits, but not ASCII ones
        {u""_s, std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        // Compares optionals, so a rejected text must give no value at all; an empty string in its
        // place would fail the row.
        EXPECT_EQ(AppUpdate::normalizeVersion(row.text), row.stamp);
    }
}

TEST_F(AppUpdateTest, OnlyALaterMinuteThanTheBuildIsNewer) {
    struct Row {
        QString stamp;  // of the build
        QString version;
        bool newer;
    };
    // Both sides are compared as twelve-digit minutes. With kStamp at 202612080428, 20261208042859
    // is cut to the same value and is not newer, while "2026.12.8.429" becomes 202612080429 and
    // is. If either side does not normalise, the answer is false.
    const Row rows[] = {
        {kStamp, u"202612080429"_s, true},
        {kStamp, u"2026.12.8.429"_s, true},
        {kStamp, u"20261208042859"_s, false},  // the same minute: seconds play no part
        {kStamp, u"202612080428"_s, false},
        {kStamp, u"202612080427"_s, false},
        {kStamp, u"garbage"_s, false},
        {kStamp, u""_s, false},
        {u"dev"_s, u"209912312359"_s, false},  // a build without a stamp
    };
    for (const Row &row : rows) {
        SCOPED_TRACE((row.stamp + u" vs "_s + row.version).toStdString());
        // Set per row because the last row replaces the build's stamp; SetUp() puts kStamp back
        // for the next test.
        AppUpdate::setBuildStampForTests(row.stamp);
        EXPECT_EQ(AppUpdate::isNewer(row.version), row.newer);
    }
}

TEST_F(AppUpdateTest, ADevelopmentBuildDoesNotCheck) {
    // A version far in the future is on offer, so a check that went ahead would succeed and show
    // up as "(no failure)".
    siteEnv.serveVersion(u"209912312359"_s, u"https://dl.example.invalid/setup.exe"_s);
    // Three ways to have no valid stamp: a word, nothing, and fourteen digits whose month is 13.
    for (const QString &stamp : {u"dev"_s, u""_s, u"20261308042840"_s}) {
        SCOPED_TRACE(stamp.toStdString());
        AppUpdate::setBuildStampForTests(stamp);
        EXPECT_EQ(fail(AppUpdate::check()), u"开发版不检查更新"_s);
    }
    // The refusal comes before any request, not after a manifest has been fetched and thrown away.
    EXPECT_TRUE(siteEnv.manifestRequests().isEmpty());
    // The message follows the language.
    L10n::setLanguage(AppLanguage::en);
    // The stamp is still the invalid one from the loop's last round, so the same failure recurs,
    // now in the other language.
    EXPECT_EQ(fail(AppUpdate::check()), u"Development builds do not check for updates"_s);
}

// ---- the manifest ---------------------------------------------------------------

TEST_F(AppUpdateTest, TheManifestIsFetchedFreshAndWithoutTheUsersToken) {
    // Someone has to be signed in here: without a token to send, the missing Authorization header
    // below would prove nothing.
    AppAuthApi::setCurrent(AppUserSession(u"tok-secret"_s, u"13800138000"_s, u"13800138000"_s, u"user"_s, {},
                                          AppMembership::defaults()));
    siteEnv.serveVersion(u"202612150000"_s, u"https://dl.example.invalid/setup.exe"_s);
    const AppUpdateInfo info = runTask(AppUpdate::check());
    // The fields are, in order, available, version, notes and url; the tables further down use the
    // same order.
    EXPECT_EQ(info, (AppUpdateInfo{true, u"202612150000"_s, u"修复了一些问题"_s, u"https://dl.example.invalid/setup.exe"_s}));

    const auto sent = siteEnv.manifestRequests();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].method, "GET");
    // The query carries the time of the request, which makes each address different from the last.
    // The test does not advance the fake clock in between, so the value can still be read after
    // the call.
    EXPECT_EQ(sent[0].query, (cloudsim::QueryList{{u"t"_s, QString::number(clock.wallMs())}}));
    EXPECT_FALSE(sent[0].header("Authorization"));
    // Nothing went to the cloud.
    EXPECT_TRUE(cloud.sim().journal().isEmpty());
}

TEST_F(AppUpdateTest, TheManifestEntryIsReadInItsTextForm) {
    struct Row {
        const char *why;
        QByteArray entry;  // the "windows" member
        AppUpdateInfo info;
    };
    const QString url = u"https://dl.example.invalid/setup.exe"_s;
    // An update is available when its version is later than the build and its url is not empty.
    // The version is handed on as written, so "2026.12.15.0000" keeps its dots although it is
    // compared as 202612150000. Numbers become their digits, null becomes an empty text, and an
    // array becomes compact JSON. The boolean version turns into "true", which does not normalise,
    // so that entry is not available.
    const Row rows[] = {
        {"texts", R"({"version":"202612150000","url":"https://dl.example.invalid/setup.exe","notes":"  新功能  "})",
         {true, u"202612150000"_s, u"  新功能  "_s, url}},
        {"no url: never available", R"({"version":"209912312359","notes":"x"})", {false, u"209912312359"_s, u"x"_s, {}}},
        {"an empty url", R"({"version":"209912312359","url":""})", {false, u"209912312359"_s, {}, {}}},
        {"a numeric version, newer", R"({"version":202612150000,"url":"https://dl.example.invalid/setup.exe"})",
         {true, u"202612150000"_s, {}, url}},
        {"a numeric version of this build", R"({"version":20261208042840,"url":"https://dl.example.invalid/setup.exe"})",
         {false, u"20261208042840"_s, {}, url}},
        {"a dotted version", R"({"version":"2026.12.15.0000","url":"https://dl.example.invalid/setup.exe"})",
         {true, u"2026.12.15.0000"_s, {}, url}},
        {"an older version", R"({"version":"202612010000","url":"https://dl.example.invalid/setup.exe"})",
         {false, u"202612010000"_s, {}, url}},
        {"no version", R"({"url":"https://dl.example.invalid/setup.exe"})", {false, {}, {}, url}},
        {"nulls", R"({"version":null,"url":null,"notes":null})", {false, {}, {}, {}}},
        {"other kinds", R"({"version":true,"url":7,"notes":["a",1.5]})",
         {false, u"true"_s, u"[\"a\",1.5]"_s, u"7"_s}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // The android entry offers a much later version, so reading the wrong platform would
        // change the result. The row's entry is spliced in as raw JSON, which lets it hold values
        // of any kind.
        siteEnv.serveManifest(R"({"android":{"version":"209912312359","url":"https://x"},"windows":)" + row.entry + "}");
        EXPECT_EQ(runTask(AppUpdate::check()), row.info);
    }
}

TEST_F(AppUpdateTest, EachFailureOfTheManifestHasItsMessage) {
    struct Row {
        const char *why;
        std::function<void()> arrange;
        QString message;
    };
    const QString path = DownloadSiteEnv::manifestPath();
    // Both helpers return closures that own copies of their arguments, since these run in the loop
    // below, long after the helper has returned.
    auto serve = [this](QByteArray body) { return [this, body] { siteEnv.serveManifest(body); }; };
    auto fault = [this, path](cloudsim::Fault f) { return [this, path, f] { site.sim().addFault(path, f); }; };
    // A bad status wins over the body: the 500 row carries a readable manifest and still reports
    // "HTTP 500". A body that is not a JSON object in valid UTF-8 is a format error, while an
    // object whose "windows" is missing or not an object counts as a platform without a registered
    // version.
    const Row rows[] = {
        {"closed port",
         [] { Prefs::setInt(QString::fromLatin1(DownloadSite::kPortKey), MosquittoBroker::freePort()); },
         u"网络不通"_s},
        {"dropped", fault(cloudsim::Fault::drop()), u"网络不通"_s},
        {"500", fault(cloudsim::Fault::status(500, R"({"windows":{}})")), u"HTTP 500"_s},
        {"404", fault(cloudsim::Fault::status(404, "")), u"HTTP 404"_s},
        {"not JSON", fault(cloudsim::Fault::notJson(200)), u"版本信息格式不对"_s},
        {"a JSON array", serve(R"([{"windows":{}}])"), u"版本信息格式不对"_s},
        {"not UTF-8", serve("{\"windows\":{\"version\":\"\xff\xfe\"}}"), u"版本信息格式不对"_s},
        {"empty", serve(""), u"版本信息格式不对"_s},
        {"no windows entry", serve(R"({"android":{"version":"209912312359"}})"), u"服务器没有登记本平台的版本"_s},
        {"a windows text", serve(R"({"windows":"209912312359"})"), u"服务器没有登记本平台的版本"_s},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Each row starts from a working site: these faults have no count and would stay in force,
        // and the first row points the port preference elsewhere. `arrange` has to come last, or
        // serveVersion() would overwrite the manifest it serves.
        site.sim().clearFaults();
        siteEnv.serveVersion(u"209912312359"_s, u"https://dl.example.invalid/setup.exe"_s);
        Prefs::setInt(QString::fromLatin1(DownloadSite::kPortKey), site.port());
        row.arrange();
        EXPECT_EQ(fail(AppUpdate::check()), row.message);
    }
}

TEST_F(AppUpdateTest, AManifestSlowerThanTenSecondsTimesOut) {
    siteEnv.serveVersion(u"209912312359"_s, u"https://dl.example.invalid/setup.exe"_s);
    // Limited to one request, so the check at the end of the test gets a normal answer.
    site.sim().addFault(DownloadSiteEnv::manifestPath(), cloudsim::Fault::hang().count(1));
    auto out = std::make_shared<Outcome>();
    auto running = checkInto(out);
    // The clock may move only once the request has reached the site; otherwise the advance could
    // fall before the check is waiting on it.
    ASSERT_TRUE(waitUntil([&] { return siteEnv.manifestRequests().size() == 1; }));
    // Stops one millisecond short of the limit. The pump that follows gives a timeout that fired
    // too early the chance to be delivered, so the `done` check is not passed merely because the
    // loop never ran.
    clock.advance(AppUpdate::kManifestTimeoutMs - 1);
    pumpEvents(50);
    EXPECT_FALSE(out->done);
    clock.advance(1);
    runTask(std::move(running));
    EXPECT_EQ(out->error, u"网络超时"_s);

    // The next check is answered again.
    EXPECT_TRUE(runTask(AppUpdate::check()).available);
}

// ---- the automatic check: rollout and the put-off prompt --------------------------

TEST_F(AppUpdateTest, TheAutomaticCheckRunsOnceAndAsksTheGateAlsoForNothingNew) {
    auto screen = std::make_shared<ScriptedScreen>();
    siteEnv.serveVersion(u"202612010000"_s, u"https://dl.example.invalid/setup.exe"_s);
    // Connected before the check, so it counts exactly the changes the check makes.
    QSignalSpy latestChanged(&AppUpdate::latest(), &AppUpdateLatest::changed);
    runTask(AppUpdate::autoCheckOnce(screen));
    // The version on offer is older than the build, yet the gate is still asked, and is told that
    // version and the platform.
    EXPECT_EQ(gateAsks(), 1);
    const auto asked = cloud.sim().journal(kPolicy);
    EXPECT_EQ(asked[0].queryValue(u"latest"_s), u"202612010000"_s);
    EXPECT_EQ(asked[0].queryValue(u"platform"_s), u"windows"_s);
    EXPECT_TRUE(printed(u"[AppUpdate] auto check: available=false version=202612010000"_s));
    ASSERT_TRUE(AppUpdate::latest().value());
    EXPECT_FALSE(AppUpdate::latest().value()->available);
    EXPECT_EQ(latestChanged.count(), 1);
    EXPECT_TRUE(screen->events.isEmpty());

    // Once per run, whatever the manifest says now.
    siteEnv.serveVersion(u"202612150000"_s, u"https://dl.example.invalid/setup.exe"_s);
    // The manifest now holds a newer version, so a second run that really checked would be seen as
    // another request and a prompt.
    runTask(AppUpdate::autoCheckOnce(screen));
    EXPECT_EQ(siteEnv.manifestRequests().size(), 1);
    EXPECT_EQ(gateAsks(), 1);
    EXPECT_TRUE(screen->events.isEmpty());
}

TEST_F(AppUpdateTest, AFailedAutomaticCheckIsOnlyLoggedAndAsksNoGate) {
    auto screen = std::make_shared<ScriptedScreen>();
    // Used up by the first request. The later call would therefore succeed if it tried, and the
    // unchanged request count shows that it does not.
    site.sim().addFault(DownloadSiteEnv::manifestPath(), cloudsim::Fault::status(503, "").count(1));
    runTask(AppUpdate::autoCheckOnce(screen));
    EXPECT_TRUE(printed(u"[AppUpdate] auto check: HTTP 503"_s));
    EXPECT_EQ(gateAsks(), 0);
    EXPECT_FALSE(AppUpdate::latest().value());
    EXPECT_TRUE(screen->events.isEmpty());
    // Not tried again in this run.
    siteEnv.serveVersion(u"202612150000"_s, u"https://dl.example.invalid/setup.exe"_s);
    runTask(AppUpdate::autoCheckOnce(screen));
    EXPECT_EQ(siteEnv.manifestRequests().size(), 1);
}

TEST_F(AppUpdateTest, AVersionHeldBackByTheRolloutLeavesTheLatestAsItWas) {
    auto screen = std::make_shared<ScriptedScreen>();
    const AppUpdateInfo earlier{false, u"202612010000"_s, {}, {}};
    // Two starts, one with no earlier result and one with an older version on record: a held-back
    // version must neither fill the first nor replace the second.
    for (const std::optional<AppUpdateInfo> &before : {std::optional<AppUpdateInfo>(), std::optional(earlier)}) {
        SCOPED_TRACE(before ? "after an earlier result" : "after start");
        restart();
        // Set after restart(), which would clear it, and before the spy is made, so that this
        // change is not counted.
        AppUpdate::latest().set(before);
        cloud.sim().deviceCalls().setUpdatePrompt(QJsonValue(false));
        siteEnv.serveVersion(u"202612150000"_s, u"https://dl.example.invalid/setup.exe"_s);
        QSignalSpy latestChanged(&AppUpdate::latest(), &AppUpdateLatest::changed);
        runTask(AppUpdate::autoCheckOnce(screen));
        EXPECT_EQ(AppUpdate::latest().value(), before);
        EXPECT_EQ(latestChanged.count(), 0);
        EXPECT_TRUE(printed(u"[AppUpdate] staged rollout: not this account yet (202612150000)"_s));
        EXPECT_TRUE(screen->events.isEmpty());
        // No put-off mark is written: the user was never asked, and a mark would suppress the
        // prompt once the rollout reaches the account.
        EXPECT_FALSE(Prefs::contains(QString::fromLatin1(AppUpdate::kDismissedVerKey)));
    }
    EXPECT_EQ(gateAsks(), 2);
}

TEST_F(AppUpdateTest, APromptPutOffReturnsForAnotherVersionOrAfterThreeDays) {
    auto screen = std::make_shared<ScriptedScreen>();
    struct Row {
        const char *why;
        qint64 advanceMs;  // before this start
        QString version;
        bool prompted;
    };
    // The advances add up. After the first prompt come 6 hours, then 3 days less 6 hours less 1
    // ms, which makes 259'199'999 ms and is still quiet; one more millisecond makes 259'200'000,
    // exactly three days, and prompts again. The last two rows show that the mark holds one
    // version: 202612160000 prompts at once and then replaces the earlier one.
    const Row rows[] = {
        {"first offer, put off", 0, u"202612150000"_s, true},
        {"the same version later that day", 6 * 3'600'000, u"202612150000"_s, false},
        {"just short of three days", 3 * kDay - 6 * 3'600'000 - 1, u"202612150000"_s, false},
        {"three days after", 1, u"202612150000"_s, true},
        {"another version at once", 0, u"202612160000"_s, true},
        {"that one again", 1'000, u"202612160000"_s, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        clock.advance(row.advanceMs);
        // Each row is a new start. The mark lives in the preferences and so carries over from row
        // to row, which is what the table relies on.
        restart();
        screen->events.clear();
        siteEnv.serveVersion(row.version, u"https://dl.example.invalid/setup.exe"_s);
        const qint64 before = storedAt();
        runTask(AppUpdate::autoCheckOnce(screen));
        // Put off or not, the offer is the latest.
        ASSERT_TRUE(AppUpdate::latest().value());
        EXPECT_EQ(AppUpdate::latest().value()->version, row.version);
        if (row.prompted) {
            EXPECT_EQ(screen->events, QStringList{u"update "_s + row.version});
            // "以后再说": the version and the time are kept.
            EXPECT_EQ(storedVersion(), row.version);
            EXPECT_EQ(storedAt(), clock.wallMs());
        } else {
            EXPECT_TRUE(screen->events.isEmpty());
            // A suppressed prompt must not renew the time, or an application started daily would
            // never reach the three days.
            EXPECT_EQ(storedAt(), before);
        }
    }
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(AppUpdateTest, DownloadingOpensTheUpdateAndKeepsNoMark) {
    auto screen = std::make_shared<ScriptedScreen>();
    screen->download = true;
    siteEnv.serveVersion(u"202612150000"_s, u"https://dl.example.invalid/setup.exe"_s);
    runTask(AppUpdate::autoCheckOnce(screen));
    EXPECT_EQ(screen->events, QStringList{u"update 202612150000"_s});
    EXPECT_EQ(opened, QStringList{u"https://dl.example.invalid/setup.exe"_s});
    EXPECT_FALSE(Prefs::contains(QString::fromLatin1(AppUpdate::kDismissedVerKey)));
}

TEST_F(AppUpdateTest, AScreenNoLongerShownIsNotPrompted) {
    auto screen = std::make_shared<ScriptedScreen>();
    screen->shown = false;
    siteEnv.serveVersion(u"202612150000"_s, u"https://dl.example.invalid/setup.exe"_s);
    runTask(AppUpdate::autoCheckOnce(screen));
    EXPECT_TRUE(screen->events.isEmpty());
    EXPECT_TRUE(AppUpdate::latest().value() && AppUpdate::latest().value()->available);
    // Without a prompt there is nothing to put off, so no mark is kept and the next start can
    // still offer the version.
    EXPECT_FALSE(Prefs::contains(QString::fromLatin1(AppUpdate::kDismissedVerKey)));
    // Nor is a screen that is gone.
    restart();
    runTask(AppUpdate::autoCheckOnce(nullptr));
    EXPECT_FALSE(Prefs::contains(QString::fromLatin1(AppUpdate::kDismissedVerKey)));
}

// ---- the manual check -----------------------------------------------------------

TEST_F(AppUpdateTest, TheManualCheckShowsWhatItFound) {
    struct Row {
        const char *why;
        std::function<void()> arrange;
        QStringList events;
        QStringList opened;
    };
    const QString checking = u"notice 正在检查更新… 15000"_s;
    // The common course is: clear any old notice, show the checking notice, hide it, then show one
    // result. A put-off dialog opens nothing, a download opens the manifest's address, and the
    // failure dialog's yes opens the download page.
    const Row rows[] = {
        {"nothing new", [this] { siteEnv.serveVersion(u"202612010000"_s, u"https://dl.example.invalid/a.exe"_s); },
         {u"hide"_s, checking, u"hide"_s, u"notice 已是最新版本 2000"_s}, {}},
        {"a new version, later",
         [this] { siteEnv.serveVersion(u"202612150000"_s, u"https://dl.example.invalid/a.exe"_s); },
         {u"hide"_s, checking, u"hide"_s, u"update 202612150000"_s}, {}},
        {"a new version, downloaded",
         [this] {
             siteEnv.serveVersion(u"202612150000"_s, u"https://dl.example.invalid/a.exe"_s);
             // `_screen` is looked up when the step runs, so it is the screen made for this row.
             _screen->download = true;
         },
         {u"hide"_s, checking, u"hide"_s, u"update 202612150000"_s}, {u"https://dl.example.invalid/a.exe"_s}},
        {"a failure, closed",
         [this] { site.sim().addFault(DownloadSiteEnv::manifestPath(), cloudsim::Fault::status(500, "").count(1)); },
         {u"hide"_s, checking, u"hide"_s, u"failure HTTP 500"_s}, {}},
        {"a failure, to the download page",
         [this] {
             site.sim().addFault(DownloadSiteEnv::manifestPath(), cloudsim::Fault::notJson(200).count(1));
             _screen->openStore = true;
         },
         {u"hide"_s, checking, u"hide"_s, u"failure 版本信息格式不对"_s}, {downloadPage()}},
        {"a development build",
         [] { AppUpdate::setBuildStampForTests(u"dev"_s); },
         {u"hide"_s, checking, u"hide"_s, u"failure 开发版不检查更新"_s}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Puts kStamp back and clears the last result, so it must come before `arrange`, whose
        // final row sets a stamp of its own.
        restart();
        opened.clear();
        _screen = std::make_shared<ScriptedScreen>();
        row.arrange();
        runTask(AppUpdate::manualCheck(_screen));
        EXPECT_EQ(_screen->events, row.events);
        EXPECT_EQ(opened, row.opened);
        // Holds after failures too; a flag left standing would block later manual checks.
        EXPECT_FALSE(AppUpdate::manualCheckRunning());
    }
}

TEST_F(AppUpdateTest, TheManualCheckIgnoresTheRolloutAndThePutOffMarkAndChangesNeither) {
    auto screen = std::make_shared<ScriptedScreen>();
    cloud.sim().deviceCalls().setUpdatePrompt(QJsonValue(false));
    // A mark one second old for the very version on offer, which would keep the automatic check
    // quiet, next to a gate that answers no.
    const qint64 at = clock.wallMs() - 1'000;
    Prefs::setString(QString::fromLatin1(AppUpdate::kDismissedVerKey), u"202612150000"_s);
    Prefs::setInt(QString::fromLatin1(AppUpdate::kDismissedAtKey), at);
    siteEnv.serveVersion(u"202612150000"_s, u"https://dl.example.invalid/setup.exe"_s);
    runTask(AppUpdate::manualCheck(screen));
    EXPECT_TRUE(screen->events.contains(u"update 202612150000"_s));
    EXPECT_EQ(gateAsks(), 0);
    EXPECT_EQ(storedVersion(), u"202612150000"_s);
    // The dialog is put off here as well, yet the stored time stays as it was: the manual check
    // does not extend the wait.
    EXPECT_EQ(storedAt(), at);
    ASSERT_TRUE(AppUpdate::latest().value());
    EXPECT_TRUE(AppUpdate::latest().value()->available);
}

TEST_F(AppUpdateTest, ASecondManualCheckWhileOneRunsDoesNothing) {
    auto first = std::make_shared<ScriptedScreen>();
    auto second = std::make_shared<ScriptedScreen>();
    siteEnv.serveVersion(u"202612010000"_s, u"https://dl.example.invalid/setup.exe"_s);
    // Keeps the first check in flight while the second is called; being limited to one request, it
    // leaves the last check below a normal answer.
    site.sim().addFault(DownloadSiteEnv::manifestPath(), cloudsim::Fault::hang().count(1));
    auto running = AppUpdate::manualCheck(first);
    ASSERT_TRUE(waitUntil([&] { return siteEnv.manifestRequests().size() == 1; }));
    EXPECT_TRUE(AppUpdate::manualCheckRunning());
    // Returns without touching its screen or sending a request, rather than waiting for the first
    // check.
    runTask(AppUpdate::manualCheck(second));
    EXPECT_TRUE(second->events.isEmpty());
    EXPECT_EQ(siteEnv.manifestRequests().size(), 1);

    // The notice stays up to 15 s; the manifest gives up after 10.
    clock.advance(AppUpdate::kManifestTimeoutMs);
    runTask(std::move(running));
    EXPECT_EQ(first->events,
              (QStringList{u"hide"_s, u"notice 正在检查更新… 15000"_s, u"hide"_s, u"failure 网络超时"_s}));
    EXPECT_FALSE(AppUpdate::manualCheckRunning());

    // Done: the next tap checks again.
    runTask(AppUpdate::manualCheck(second));
    // The total for the test: the one that hung and this one.
    EXPECT_EQ(siteEnv.manifestRequests().size(), 2);
    EXPECT_EQ(second->events.last(), u"notice 已是最新版本 2000"_s);
}

TEST_F(AppUpdateTest, AScreenClosedDuringTheManualCheckIsLeftAlone) {
    auto screen = std::make_shared<ScriptedScreen>();
    siteEnv.serveVersion(u"202612150000"_s, u"https://dl.example.invalid/setup.exe"_s);
    // The call runs up to its first suspension before returning, so the checking notice is already
    // noted when the screen is marked as gone on the next line.
    auto running = AppUpdate::manualCheck(screen);
    screen->shown = false;
    runTask(std::move(running));
    // Not even the closing "hide" is sent once the screen is gone.
    EXPECT_EQ(screen->events, (QStringList{u"hide"_s, u"notice 正在检查更新… 15000"_s}));
    // What it found still counts.
    EXPECT_TRUE(AppUpdate::latest().value() && AppUpdate::latest().value()->available);
}

// ---- opening addresses ----------------------------------------------------------

TEST_F(AppUpdateTest, OnlyHttpsAddressesReachTheOpener) {
    struct Row {
        QString url;
        bool passes;
    };
    // What passes is a valid address with an https scheme, in either case, and a host. Everything
    // else is replaced by the download page, whether it is another scheme, a local or network
    // path, or an https address without a host.
    const Row rows[] = {
        {u"https://dl.example.invalid/veyra-setup.exe"_s, true},
        {u"HTTPS://dl.example.invalid/veyra-setup.exe"_s, true},
        {u"http://dl.example.invalid/veyra-setup.exe"_s, false},
        {u"file:///C:/Windows/System32/calc.exe"_s, false},
        {u"C:\\Windows\\System32\\calc.exe"_s, false},
        {u"\\\\server\\share\\setup.exe"_s, false},
        {u"calc.exe"_s, false},
        {u"javascript:alert(1)"_s, false},
        {u"ms-settings:windowsupdate"_s, false},
        {u"https:///no-host"_s, false},
        {u"https://dl.example.invalid/a b"_s, false},  // not a valid address
        {u""_s, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.url.toStdString());
        opened.clear();
        // Cleared per row, so that a "refused" line from an earlier row cannot be taken for this
        // one's.
        LogBuffer::resetForTests();
        // True for refused addresses as well: the result tells whether something was opened, and
        // the download page was.
        EXPECT_TRUE(AppUpdate::openUrl(row.url));
        ASSERT_EQ(opened.size(), 1);
        if (row.passes) {
            EXPECT_EQ(QUrl(opened[0]), QUrl(row.url));
            EXPECT_FALSE(printed(u"refused"_s));
        } else {
            EXPECT_EQ(opened[0], downloadPage());
            EXPECT_TRUE(printed(u"[AppUpdate] openUrl("_s + row.url + u") refused"_s));
        }
    }
}

TEST_F(AppUpdateTest, TheUpdateOrTheDownloadPageIsOpened) {
    EXPECT_TRUE(AppUpdate::openStore());
    // An empty url falls back to the download page.
    EXPECT_TRUE(AppUpdate::openUpdate({true, u"202612150000"_s, {}, {}}));
    EXPECT_TRUE(AppUpdate::openUpdate({true, u"202612150000"_s, {}, u"https://dl.example.invalid/s.exe"_s}));
    EXPECT_EQ(opened, (QStringList{downloadPage(), downloadPage(), u"https://dl.example.invalid/s.exe"_s}));

    // A desktop that cannot open it: logged, false.
    openerWorks = false;
    // False comes from the opener itself here, not from a refused address, and the log line
    // carries the opener's reason.
    EXPECT_FALSE(AppUpdate::openStore());
    EXPECT_TRUE(printed(u"[AppUpdate] openUrl("_s + downloadPage() + u") failed: no browser"_s));

    // The download site is a setting; its default is a placeholder.
    Prefs::remove(QString::fromLatin1(DownloadSite::kHostKey));
    Prefs::remove(QString::fromLatin1(DownloadSite::kPortKey));
    EXPECT_EQ(DownloadSite::downloadPage(), QUrl(u"https://"_s + DownloadSite::defaultEndpoint().host + u"/#download"_s));
}

TEST_F(AppUpdateTest, AManifestAddressThatIsNoWebPageOpensTheDownloadPage) {
    auto screen = std::make_shared<ScriptedScreen>();
    screen->download = true;
    // A file address is not empty, so the version still counts as available and the prompt
    // appears; the address is turned away only when it is about to be opened.
    siteEnv.serveVersion(u"202612150000"_s, u"file:///C:/Windows/System32/calc.exe"_s);
    runTask(AppUpdate::autoCheckOnce(screen));
    EXPECT_EQ(screen->events, QStringList{u"update 202612150000"_s});
    EXPECT_EQ(opened, QStringList{downloadPage()});
}

}  // namespace
