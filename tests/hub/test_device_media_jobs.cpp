// Cloud media jobs and the cloud-save bookkeeping of the service hub, against
// the cloud simulator over HTTPS on loopback. Pauses, time-outs and the save
// poll run on the fake clock.
#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "cloud/cloud_http.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/transfer_errors.h"
#include "hub/device_media_jobs.h"
#include "hub/device_storage_api.h"
#include "media_jobs.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

// Bound to the signed-in user in SetUp. The letters are upper case because that is the form the
// hub normalises to, so the tests can compare its bookkeeping keys with this constant directly.
const QString kDeviceMediaJobsUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
// Not in the session's device list. Jobs and saves under it are there to show that another
// device's entries are never mixed in.
const QString kOtherUid = u"FEDCBA9876543210FEDCBA9876543210"_s;

// The tail brings its own leading slash, and an empty tail gives the job list itself: "/cache"
// ends in ".../media/cache", no tail in ".../media". It is appended after arg(), so a percent sign
// in it is not taken for a placeholder.
QString mediaPath(const QString &uid, const QString &tail = {}) {
    return u"/api/app/device/%1/media"_s.arg(uid) + tail;
}

// How a detached call ended.
template <typename T>
struct Outcome {
    // Stays empty when the call threw. T cannot be void, because std::optional<void> does not
    // compile.
    std::optional<T> value;
    std::exception_ptr error;
    // Set on success and on failure alike, so it says only that the call is over. Look at error to
    // tell the two apart.
    bool done = false;
};

// Both parameters are taken by value and so live in the coroutine frame: the task stays alive
// while it is awaited, and the outcome can still be written after the test has dropped its own
// pointer. Whatever the task throws is stored and not passed on to the detached caller.
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
    try {
        out->value.emplace(co_await std::move(task));
    } catch (...) {
        out->error = std::current_exception();
    }
    // Comes last, after value or error is filled, so a test that waits for done can read either
    // one at once.
    out->done = true;
}

// Rethrows the stored exception to reach its what() text, read as UTF-8. The pointer must not be
// null, since std::rethrow_exception has no defined behaviour for null.
QString errorOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

// Qt makes each reply a child of the manager that sent it, so the children are the requests not
// yet deleted. A null client counts as settled: its replies were destroyed along with it.
bool repliesSettled(const QNetworkAccessManager *client) {
    if (!client) return true;
    const auto replies = client->findChildren<QNetworkReply *>();
    for (const QNetworkReply *r : replies)
        if (!r->isFinished()) return false;
    return true;
}

// Every request on the hub's client has its reply.
bool hubRepliesSettled() { return repliesSettled(DeviceStorageApi::_client()); }

// The hub, the session and the cloud client keep static state that outlives a test, so the fixture
// resets it on both sides: SetUp before it builds the environment and signs a user in, TearDown
// after it has destroyed the environment.
class MediaJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::resetForTests();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        AppServerFailover::resetForTests();
        DeviceStorageApi::resetForTests();
        LogBuffer::resetForTests();  // job ids repeat from one simulator to the next
        env = std::make_unique<CloudTestEnv>(cloud);
        cloudsim::SimUser user;
        user.phone = u"13800000001"_s;
        user.password = u"secret-pw"_s;
        // The simulator hands out the token, and the session below carries it. The tests later
        // expect it in the Authorization header as "Bearer " plus this value.
        token = sim().addUser(user);
        AppAuthApi::setCurrent(
            AppUserSession(token, user.phone, u"U"_s, u"user"_s, {kDeviceMediaJobsUid}, AppMembership::defaults()));
    }
    void TearDown() override {
        // Lets detached work that is still queued run while the environment exists. After the
        // reset below it would run against state that is gone.
        pumpEvents(20);
        env.reset();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        CloudHttp::resetForTests();
        AppServerFailover::resetForTests();
        L10n::resetForTests();
        LogMask::resetForTests();
        // Gives events posted during the resets a chance to run before the fixture's members are
        // destroyed.
        pumpEvents(0);
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }
    cloudsim::MediaJobStore &store() { return sim().mediaJobs(); }
    // The journal records a request when it arrives, not when it is answered, so requests the
    // simulator holds are counted too. The time-out tests depend on that.
    int requests(const QString &path) { return int(sim().journal(path).size()); }

    // The hub's client of the request just sent (the same fake time, so no
    // renewal), for cutHeldRequests.
    void noteClient() { clients.append(DeviceStorageApi::_client()); }
    // A request the simulator holds must not outlive the test: its client's
    // network thread would still be at work when the process ends.
    void cutHeldRequests() {
        // Closing drops the connections the simulator still holds. Nothing can be asked of the
        // cloud afterwards, so the tests call this as their last step.
        sim().close();
        EXPECT_TRUE(waitUntil([&] {
            for (const auto &c : std::as_const(clients))
                if (!repliesSettled(c)) return false;
            return true;
        }));
        pumpEvents(10);
    }

    template <typename T>
    std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task) {
        // Ownership is shared with the running coroutine. A test that leaves early on a failed
        // ASSERT therefore does not leave the coroutine writing through a dangling pointer.
        auto out = std::make_shared<Outcome<T>>();
        startDetached(capture(std::move(task), out));
        return out;
    }

    TempHome home;
    CloudSimInstance cloud;
    // Declared after the simulator it is built from, so it could not outlive it. It is a pointer
    // so that TearDown can destroy it ahead of the static resets, which a plain member would not
    // allow.
    std::unique_ptr<CloudTestEnv> env;
    QString token;
    // QPointer turns null when the hub deletes a client, and repliesSettled takes null as settled.
    // Noting the same client twice does no harm.
    QList<QPointer<QNetworkAccessManager>> clients;
};

// ---- requestMediaCache ----

TEST_F(MediaJobsTest, CacheRequestSendsItsBodyInOrderAndReturnsTheJob) {
    struct Row {
        DeviceStorageSource source;
        std::optional<QString> purpose;
        // What follows the app_flag number in the body. Without a purpose it is just the closing
        // brace: the key must be absent, not sent as null.
        QByteArray bodyTail;
        bool kept;
    };
    const QList<Row> rows = {
        {DeviceStorageSource::usb, std::nullopt, "}", false},
        {DeviceStorageSource::tf, u"cloud"_s, R"(,"purpose":"cloud"})", true},
    };
    // Read from the hub and not fixed here, so the expected body matches whatever session id this
    // run has.
    const QByteArray flag = QByteArray::number(DeviceStorageApi::_appSessionId());
    // The name mixes a non-ASCII letter and a space, which must reach the body as plain UTF-8
    // without escapes.
    const DeviceStorageEntry entry{u"前 a.mp4"_s, u"/TeslaCam/前 a.mp4"_s, 123456};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.bodyTail.toStdString());
        // Both rows post to the same path. Without this the second row would find two entries and
        // fail the size check.
        sim().clearJournal();
        const QString word = deviceStorageSourceWord(row.source);
        const DeviceMediaAsset job =
            runTask(DeviceStorageApi::requestMediaCache(kDeviceMediaJobsUid, row.source, entry, row.purpose));

        const auto journal = sim().journal(mediaPath(kDeviceMediaJobsUid, u"/cache"_s));
        ASSERT_EQ(journal.size(), 1);
        EXPECT_EQ(journal[0].method, "POST");
        // Compared byte by byte, so the order of the keys counts as well as their values. The tf
        // row, for example, must end in the app_flag number followed by ,"purpose":"cloud"}.
        const QByteArray body = R"({"source":")" + word.toUtf8() + R"(","path":"/TeslaCam/前 a.mp4","size":123456,)" +
                                R"("app_flag":)" + flag + row.bodyTail;
        EXPECT_EQ(journal[0].body, body);
        EXPECT_EQ(journal[0].header("Content-Type"), QByteArray("application/json"));
        EXPECT_EQ(journal[0].header("Authorization"), "Bearer " + token.toUtf8());

        // The store finds a job by device, source word and path, so the two rows hold separate
        // jobs although their path is the same.
        const cloudsim::SimMediaJob *held = store().find(kDeviceMediaJobsUid, word, entry.path);
        ASSERT_TRUE(held);
        EXPECT_EQ(job.jobId, held->jobId);
        EXPECT_EQ(job.source, row.source);
        EXPECT_EQ(job.path, entry.path);
        EXPECT_EQ(job.status, u"queued"_s);
        EXPECT_EQ(job.totalSize, 123456);
        EXPECT_EQ(job.fileName, u"前 a.mp4"_s);
        EXPECT_TRUE(job.isVideo);
        EXPECT_EQ(job.kept, row.kept);

        EXPECT_TRUE(printed(u"[APP-MEDIA] requestCache uid=%1 source=%2 path=/TeslaCam/前 a.mp4 size=123456"_s.arg(
            kDeviceMediaJobsUid, word)));
        EXPECT_TRUE(printed(u"[APP-MEDIA] requestCache sending body="_s + QString::fromUtf8(body)));
        // printed() looks for a piece of a line, so this stops at the opening brace and leaves the
        // rest of the reply open.
        EXPECT_TRUE(printed(u"[APP-MEDIA] requestCache http 200 body={"_s));
        EXPECT_TRUE(printed(u"[APP-MEDIA] requestCache parsed={"_s));
        EXPECT_TRUE(printed(u"[APP-MEDIA] requestCache result job=%1 status=queued ready=false download_url=no "
                            u"stream_url=no received=0/123456 progress=0.0 path=/TeslaCam/前 a.mp4 message="_s.arg(
                                job.jobId)));
    }
}

TEST_F(MediaJobsTest, CacheRequestRetriesTwoTimeOutsAfterThreeSecondPauses) {
    FakeClock clock;
    const QString path = mediaPath(kDeviceMediaJobsUid, u"/cache"_s);
    // Only the first two requests hang. The third falls through to the job store and gets a real
    // answer.
    sim().addFault("POST", path, cloudsim::Fault::hang().count(2));
    auto out = start(DeviceStorageApi::requestMediaCache(kDeviceMediaJobsUid, DeviceStorageSource::tf,
                                                         DeviceStorageEntry{u"a.mp4"_s, u"/a.mp4"_s, 10}));
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Network traffic runs in real time while the clock stands still. The request has to be
        // out before the clock moves, or the advance would not count towards this try's limit.
        ASSERT_TRUE(waitUntil([&] { return requests(path) == attempt + 1; }));
        noteClient();
        // Together with the 1 ms further down this brackets the limit: at 29,999 ms the try must
        // still be open, at 30,000 ms it must fail.
        clock.advance(29'999);
        pumpEvents(10);
        ASSERT_FALSE(printed(u"requestCache attempt %1 failed"_s.arg(attempt)));
        clock.advance(1);
        // The retry line shows that the time-out was handled. Moving the clock before that would
        // not shorten the pause, which only begins after the failure.
        EXPECT_TRUE(waitUntil([&] {
            return printed(u"[APP-MEDIA] requestCache attempt %1 failed (请求超时(30 秒): 127.0.0.1), retrying..."_s
                               .arg(attempt));
        }));
        // The pause is 3 s: nothing goes out a moment before.
        clock.advance(2'999);
        // A request sent too early needs real time to reach the simulator. Without this the count
        // below would pass whether or not one had gone out.
        pumpEvents(20);
        EXPECT_EQ(requests(path), attempt + 1);
        clock.advance(1);
    }
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    // GoogleTest evaluates the streamed text only when the assertion fails, so errorOf is not
    // given a null pointer here.
    ASSERT_FALSE(out->error) << errorOf(out->error).toStdString();
    EXPECT_EQ(out->value->path, u"/a.mp4"_s);
    // Two tries that hung and one that was answered, after 2 x (30 s + 3 s) = 66 s on the fake
    // clock.
    EXPECT_EQ(requests(path), 3);
    EXPECT_FALSE(printed(u"requestCache error"_s));
    cutHeldRequests();
}

TEST_F(MediaJobsTest, CacheRequestRaisesTheThirdTimeOut) {
    FakeClock clock;
    const QString path = mediaPath(kDeviceMediaJobsUid, u"/cache"_s);
    // With no count the fault does not run out, so every try hangs.
    sim().addFault("POST", path, cloudsim::Fault::hang());
    auto out = start(DeviceStorageApi::requestMediaCache(kDeviceMediaJobsUid, DeviceStorageSource::tf,
                                                         DeviceStorageEntry{u"a.mp4"_s, u"/a.mp4"_s, 10}));
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(waitUntil([&] { return requests(path) == attempt + 1; }));
        noteClient();
        clock.advance(30'000);
        // The last try is followed by neither a retry line nor a pause. Waiting for one would fail
        // the test.
        if (attempt == 2) break;
        ASSERT_TRUE(waitUntil([&] { return printed(u"requestCache attempt %1 failed"_s.arg(attempt)); }));
        clock.advance(3'000);
    }
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    ASSERT_TRUE(out->error);
    EXPECT_THROW(std::rethrow_exception(out->error), CloudTimeoutError);
    EXPECT_EQ(errorOf(out->error), u"请求超时(30 秒): 127.0.0.1"_s);
    EXPECT_EQ(requests(path), 3);
    // One fewer than the requests: three tries have two pauses between them, and the third failure
    // goes to the caller.
    EXPECT_EQ(printedCount(u"retrying..."_s), 2);
    EXPECT_TRUE(printed(u"[APP-MEDIA] requestCache error: 请求超时(30 秒): 127.0.0.1"_s));
    EXPECT_TRUE(printed(u"[APP-MEDIA] requestCache stacktrace: "_s));
    cutHeldRequests();
}

TEST_F(MediaJobsTest, CacheRequestRetriesDroppedConnections) {
    FakeClock clock;
    const QString path = mediaPath(kDeviceMediaJobsUid, u"/cache"_s);
    // Every try is cut; each reaches the cloud once (Qt's transport does not
    // send a job's creation again on its own).
    sim().addFault("POST", path, cloudsim::Fault::drop());
    auto out = start(DeviceStorageApi::requestMediaCache(kDeviceMediaJobsUid, DeviceStorageSource::tf,
                                                         DeviceStorageEntry{u"a.mp4"_s, u"/a.mp4"_s, 10}));
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A cut connection fails through a real network event, so the clock need not move for the
        // failure itself. Only the pause runs on it.
        ASSERT_TRUE(waitUntil([&] { return printed(u"requestCache attempt %1 failed (网络请求失败"_s.arg(attempt)); }));
        const int sent = requests(path);
        // Done while the pause after the second failure still runs, so the fault is gone before
        // the third request leaves.
        if (attempt == 1) sim().clearFaults();  // the third try gets through
        clock.advance(2'999);
        pumpEvents(20);
        EXPECT_EQ(requests(path), sent);
        clock.advance(1);
    }
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    ASSERT_FALSE(out->error) << errorOf(out->error).toStdString();
    EXPECT_EQ(out->value->status, u"queued"_s);
    // The two dropped tries left no job behind in the store, so the retries did not create
    // duplicates.
    EXPECT_EQ(store().jobs(kDeviceMediaJobsUid).size(), 1);
    EXPECT_EQ(store().calls(u"cache"_s).size(), 1);  // only the third try got an answer
    EXPECT_EQ(requests(path), 3);
}

TEST_F(MediaJobsTest, CacheFailureRepliesAreNotRetried) {
    struct Row {
        QString name;
        std::function<void()> script;
        // Says which handler below must catch the failure: busy for DeviceBusyException, plain for
        // HubException.
        enum { busy, plain } kind;
        QString text;
    };
    const QString path = mediaPath(kDeviceMediaJobsUid, u"/cache"_s);
    const QList<Row> rows = {
        {u"busy"_s, [&] { store().setDeviceBusy(kDeviceMediaJobsUid, true, u"在别的手机上看"_s); }, Row::busy,
         u"在别的手机上看"_s},
        {u"busy without message"_s,
         [&] { sim().addFault("POST", path, cloudsim::Fault::status(409, R"({"code":1409,"message":""})").count(1)); },
         Row::busy, u"设备正被另一台终端占用"_s},
        {u"server error"_s, [&] { sim().addFault("POST", path, cloudsim::Fault::notJson(502).count(1)); }, Row::plain,
         u"Exception: HTTP 502"_s},
        {u"no media"_s, [&] { store().setCacheOmitsMedia(true); }, Row::plain,
         u"Exception: 服务端未返回媒体任务, parsed response: {\"code\":0,\"message\":\"ok\"}"_s},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        sim().clearJournal();
        // Each row starts from a cloud without faults, a free device and complete replies. A
        // leftover busy flag from the first row, for example, would answer the later ones too. The
        // row's script has to run after these resets, which would otherwise undo it.
        sim().clearFaults();
        store().setDeviceBusy(kDeviceMediaJobsUid, false);
        store().setCacheOmitsMedia(false);
        row.script();
        try {
            runTask(DeviceStorageApi::requestMediaCache(kDeviceMediaJobsUid, DeviceStorageSource::tf,
                                                        DeviceStorageEntry{u"b.mp4"_s, u"/b.mp4"_s, 1}));
            ADD_FAILURE() << "no failure";
        } catch (const DeviceBusyException &e) {
            EXPECT_EQ(row.kind, Row::busy);
            EXPECT_EQ(e.busyMessage(), row.text);
        } catch (const HubException &e) {
            EXPECT_EQ(row.kind, Row::plain);
            EXPECT_EQ(e.message(), row.text);
        }
        // One request and no retry line show that an answer from the cloud, even an error, ends
        // the call. The fake clock is not needed because no pause may start.
        EXPECT_EQ(requests(path), 1);
        EXPECT_FALSE(printed(u"retrying..."_s));
    }
    EXPECT_TRUE(printed(u"[APP-MEDIA] requestCache http 409 body={"_s));
    EXPECT_TRUE(printed(u"[APP-MEDIA] requestCache error: 在别的手机上看"_s));

    // The missing job reads in the reader's language.
    L10n::setLanguage(AppLanguage::en);
    // Set again although the last row left it on, so this part does not depend on the order of the
    // rows.
    store().setCacheOmitsMedia(true);
    try {
        runTask(DeviceStorageApi::requestMediaCache(kDeviceMediaJobsUid, DeviceStorageSource::tf,
                                                    DeviceStorageEntry{u"b.mp4"_s, u"/b.mp4"_s, 1}));
        ADD_FAILURE() << "no failure";
    } catch (const HubException &e) {
        // hubMessage() gives the bare text, without the "Exception: " that message() puts before
        // it in the rows above.
        EXPECT_EQ(e.hubMessage(), u"The server returned no media job, parsed response: {\"code\":0,\"message\":\"ok\"}"_s);
    }
}

// ---- lookups and job actions ----

TEST_F(MediaJobsTest, StatusLookupAsksBySourceThenPath) {
    // The & and ? in the path would split or cut the query string if they were sent unescaped. The
    // query check below expects the path back in one piece.
    cloudsim::SimMediaJob &held = store().create(kDeviceMediaJobsUid, u"usb"_s, u"/DCIM/a&b?.mp4"_s, 1000);
    const QString jobId = held.jobId;
    store().advance(jobId);  // uploading, half received

    const std::optional<DeviceMediaAsset> job =
        runTask(DeviceStorageApi::fetchMediaStatus(kDeviceMediaJobsUid, DeviceStorageSource::usb, u"/DCIM/a&b?.mp4"_s));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->jobId, jobId);
    EXPECT_EQ(job->status, u"uploading"_s);
    // The job holds progress as a fraction, 500 of 1000 bytes being 0.5, while the log line below
    // prints it as a percentage, 50.0.
    EXPECT_DOUBLE_EQ(job->progress, 0.5);
    const auto journal = sim().journal(mediaPath(kDeviceMediaJobsUid, u"/status"_s));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_EQ(journal[0].method, "GET");
    EXPECT_EQ(journal[0].query, (cloudsim::QueryList{{u"source"_s, u"usb"_s}, {u"path"_s, u"/DCIM/a&b?.mp4"_s}}));
    // A GET carries no body, so it must not announce a content type either.
    EXPECT_FALSE(journal[0].header("Content-Type"));
    EXPECT_EQ(journal[0].header("Authorization"), "Bearer " + token.toUtf8());
    EXPECT_TRUE(printed(u"[APP-MEDIA] fetchStatus uid=%1 source=usb path=/DCIM/a&b?.mp4"_s.arg(kDeviceMediaJobsUid)));
    EXPECT_TRUE(printed(u"[APP-MEDIA] fetchStatus http 200 body="_s));
    EXPECT_TRUE(printed(u"[APP-MEDIA] fetchStatus result job=%1 status=uploading ready=false download_url=no "
                        u"stream_url=no received=500/1000 progress=50.0 path=/DCIM/a&b?.mp4 message="_s.arg(jobId)));

    // Another medium holds no job for that path.
    EXPECT_FALSE(
        runTask(DeviceStorageApi::fetchMediaStatus(kDeviceMediaJobsUid, DeviceStorageSource::tf, u"/DCIM/a&b?.mp4"_s)));
    EXPECT_TRUE(printed(u"[APP-MEDIA] fetchStatus result media=null, parsed={\"code\":0,\"media\":null"_s));
}

TEST_F(MediaJobsTest, LookupsGiveUpAfterThreeSeconds) {
    FakeClock clock;
    sim().addFault("GET", mediaPath(kDeviceMediaJobsUid, u"/status"_s), cloudsim::Fault::hang());
    sim().addFault("GET", mediaPath(kDeviceMediaJobsUid, u"/mj0042"_s), cloudsim::Fault::hang());
    auto status = start(DeviceStorageApi::fetchMediaStatus(kDeviceMediaJobsUid, DeviceStorageSource::tf, u"/x.mp4"_s));
    // No such job was created. The fault holds the request before the store would have to look for
    // it.
    auto byId = start(DeviceStorageApi::fetchMediaById(kDeviceMediaJobsUid, u"mj0042"_s));
    ASSERT_TRUE(waitUntil([&] { return sim().journal().size() == 2; }));
    // One call covers both lookups, which went out at the same fake time.
    noteClient();
    // Brackets the 3 s limit as the cache test does its 30 s one: both lookups are open at 2,999
    // ms and both have failed at 3,000 ms.
    clock.advance(2'999);
    pumpEvents(10);
    EXPECT_FALSE(status->done || byId->done);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return status->done && byId->done; }));
    EXPECT_EQ(errorOf(status->error), u"请求超时(3 秒): 127.0.0.1"_s);
    EXPECT_EQ(errorOf(byId->error), u"请求超时(3 秒): 127.0.0.1"_s);
    EXPECT_TRUE(printed(u"[APP-MEDIA] fetchStatus error: 请求超时(3 秒): 127.0.0.1"_s));
    EXPECT_TRUE(printed(u"[APP-MEDIA] fetchStatus stacktrace: "_s));
    // Only the lookup by path logs its failure. The lookup by id passes the error to the caller
    // without a line of its own.
    EXPECT_FALSE(printed(u"fetchById error"_s));
    cutHeldRequests();
}

TEST_F(MediaJobsTest, JobByIdIsNoneOnceTheCloudForgotIt) {
    cloudsim::SimMediaJob &held = store().create(kDeviceMediaJobsUid, u"tf"_s, u"/v/clip 1.mp4"_s, 2048);
    const QString jobId = held.jobId;
    // Without a text here, a log line that wrongly included the message could not be told from one
    // that leaves it out.
    held.message = u"note"_s;
    store().setStatus(jobId, u"ready"_s);

    const std::optional<DeviceMediaAsset> job = runTask(DeviceStorageApi::fetchMediaById(kDeviceMediaJobsUid, jobId));
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->isReady());
    // The file name is percent-encoded in the link, the space as %20, while the job's path in the
    // log keeps the plain space.
    EXPECT_EQ(job->downloadUrl, u"/media/"_s + jobId + u"/clip%201.mp4"_s);
    EXPECT_EQ(job->streamUrl, u"/stream/"_s + jobId + u"/clip%201.mp4"_s);
    EXPECT_TRUE(printed(u"[APP-MEDIA] fetchById uid=%1 job=%2"_s.arg(kDeviceMediaJobsUid, jobId)));
    // The by-id line leaves the message out.
    const QString line = u"[APP-MEDIA] fetchById result job=%1 status=ready ready=true download_url=yes "
                         u"stream_url=yes received=2048/2048 progress=100.0 path=/v/clip 1.mp4"_s.arg(jobId);
    // printed() would accept a line that goes on after the expected text. Comparing line ends
    // shows that nothing follows the path.
    bool found = false;
    for (const QString &l : printedLines())
        if (l.endsWith(line)) found = true;
    EXPECT_TRUE(found);

    store().forget(jobId);
    // A job the cloud no longer knows comes back as an empty optional, not as an exception. The
    // save poll's "gone" ending rests on such misses.
    EXPECT_FALSE(runTask(DeviceStorageApi::fetchMediaById(kDeviceMediaJobsUid, jobId)));
    EXPECT_TRUE(printed(u"[APP-MEDIA] fetchById result media=null job="_s + jobId));
}

TEST_F(MediaJobsTest, ListKeepsTheCloudsOrderAndSkipsNonObjects) {
    const QString a = store().create(kDeviceMediaJobsUid, u"tf"_s, u"/a.mp4"_s, 1).jobId;
    // Created between the two jobs of the asked device, so it would show up in the middle if the
    // list were not kept per device.
    store().create(kOtherUid, u"tf"_s, u"/other.mp4"_s, 1);
    const QString b = store().create(kDeviceMediaJobsUid, u"usb"_s, u"/b.jpg"_s, 1).jobId;
    QList<DeviceMediaAsset> jobs = runTask(DeviceStorageApi::listMediaJobs(kDeviceMediaJobsUid));
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_EQ(jobs[0].jobId, a);
    EXPECT_EQ(jobs[1].jobId, b);
    EXPECT_EQ(jobs[1].source, DeviceStorageSource::usb);
    EXPECT_TRUE(printed(u"[APP-MEDIA] listJobs uid="_s + kDeviceMediaJobsUid));
    EXPECT_TRUE(printed(u"[APP-MEDIA] listJobs result uid=%1 count=2"_s.arg(kDeviceMediaJobsUid)));
    const auto journal = sim().journal(mediaPath(kDeviceMediaJobsUid));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_EQ(journal[0].method, "GET");

    const QString path = mediaPath(kDeviceMediaJobsUid);
    // Of the five items only the first and the last are objects. The number, the string and the
    // null are dropped without failing the call, and a job with nothing but an id is still
    // accepted.
    sim().addFault("GET", path,
                   cloudsim::Fault::status(200, R"({"code":0,"items":[{"job_id":"x1"},5,"s",null,{"job_id":"x2"}]})")
                       .count(1));
    jobs = runTask(DeviceStorageApi::listMediaJobs(kDeviceMediaJobsUid));
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_EQ(jobs[0].jobId, u"x1"_s);
    EXPECT_EQ(jobs[1].jobId, u"x2"_s);

    // Items that are not an array raise an error. Returning an empty list would hide the broken
    // reply from the caller.
    sim().addFault("GET", path, cloudsim::Fault::status(200, R"({"code":0,"items":{}})").count(1));
    try {
        runTask(DeviceStorageApi::listMediaJobs(kDeviceMediaJobsUid));
        ADD_FAILURE() << "no failure";
    } catch (const HubException &e) {
        EXPECT_EQ(e.message(), u"Exception: 服务端未返回媒体列表"_s);
    }
}

TEST_F(MediaJobsTest, CancelEndsTheTrackedSaveOnceTheJobIsNoLongerActive) {
    struct Row {
        QString name;
        QString statusBefore;
        // In the last row the reply names another job that is still uploading. The save stays
        // tracked under the id that was asked for, because the status in the reply decides, not
        // the job's state in the store.
        std::optional<QByteArray> reply;  // scripted instead of the store's answer
        QString statusAfter;
        bool stillTracked;
    };
    const QList<Row> rows = {
        {u"active job"_s, u"uploading"_s, std::nullopt, u"cancelled"_s, false},
        {u"already ready"_s, u"ready"_s, std::nullopt, u"ready"_s, false},
        {u"cloud still uploading"_s, u"uploading"_s,
         R"({"code":0,"media":{"job_id":"other-id","status":"uploading"}})", u"uploading"_s, true},
    };
    const QByteArray flag = QByteArray::number(DeviceStorageApi::_appSessionId());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        const QString jobId = store().create(kDeviceMediaJobsUid, u"tf"_s, u"/c.mp4"_s, 10, u"cloud"_s).jobId;
        store().setStatus(jobId, row.statusBefore);
        const QString path = mediaPath(kDeviceMediaJobsUid, u"/"_s + jobId + u"/cancel"_s);
        if (row.reply) sim().addFault("POST", path, cloudsim::Fault::status(200, *row.reply).count(1));
        ASSERT_TRUE(DeviceStorageApi::noteCloudSave(kDeviceMediaJobsUid, jobId, u"tf|/c.mp4"_s));

        const DeviceMediaAsset job = runTask(DeviceStorageApi::cancelMediaJob(kDeviceMediaJobsUid, jobId));
        EXPECT_EQ(job.status, row.statusAfter);
        EXPECT_EQ(DeviceStorageApi::_cloudSaves.contains(jobId), row.stillTracked);
        const auto journal = sim().journal(path);
        // The journal is not cleared between rows. One entry is right because each row's job has
        // an id, and so a cancel path, of its own.
        ASSERT_EQ(journal.size(), 1);
        EXPECT_EQ(journal[0].body, R"({"app_flag":)" + flag + "}");
        EXPECT_EQ(journal[0].header("Content-Type"), QByteArray("application/json"));
        EXPECT_TRUE(printed(u"[APP-MEDIA] cancelJob uid=%1 job=%2"_s.arg(kDeviceMediaJobsUid, jobId)));
        EXPECT_TRUE(printed(u"[APP-MEDIA] cancelJob result job=%1 status=%2"_s.arg(job.jobId, row.statusAfter)));
        // Clears the entry that the still-uploading row leaves behind. For the other rows there is
        // nothing left to remove.
        DeviceStorageApi::endCloudSave(jobId);
    }

    const QString jobId = store().create(kDeviceMediaJobsUid, u"tf"_s, u"/d.mp4"_s, 10).jobId;
    // A cancel reply without a job is an error, since the caller would have no status to go by.
    sim().addFault("POST", mediaPath(kDeviceMediaJobsUid, u"/"_s + jobId + u"/cancel"_s),
                   cloudsim::Fault::status(200, R"({"code":0,"media":null})").count(1));
    try {
        runTask(DeviceStorageApi::cancelMediaJob(kDeviceMediaJobsUid, jobId));
        ADD_FAILURE() << "no failure";
    } catch (const HubException &e) {
        EXPECT_EQ(e.message(), u"Exception: 服务端未返回媒体任务"_s);
    }
}

TEST_F(MediaJobsTest, DeleteAndDownloadedMarkReachTheCloud) {
    const QString jobId = store().create(kDeviceMediaJobsUid, u"tf"_s, u"/e.mp4"_s, 10).jobId;
    runTask(DeviceStorageApi::markMediaDownloaded(kDeviceMediaJobsUid, jobId));
    EXPECT_EQ(store().job(jobId)->downloadedMarks, 1);
    EXPECT_TRUE(printed(u"[APP-MEDIA] downloaded job="_s + jobId));

    runTask(DeviceStorageApi::deleteMediaJob(kDeviceMediaJobsUid, jobId));
    // Deleting removes the job from the store, which is why the mark had to be checked before this
    // step.
    EXPECT_FALSE(store().job(jobId));
    EXPECT_TRUE(printed(u"[APP-MEDIA] deleteJob uid=%1 job=%2"_s.arg(kDeviceMediaJobsUid, jobId)));
    EXPECT_TRUE(printed(u"[APP-MEDIA] deleteJob result job=%1 deleted"_s.arg(jobId)));
    for (const QString &action : {u"downloaded"_s, u"delete"_s}) {
        const auto journal = sim().journal(mediaPath(kDeviceMediaJobsUid, u"/%1/%2"_s.arg(jobId, action)));
        // Checked before the calls are repeated below, which would add a second entry to each
        // path.
        ASSERT_EQ(journal.size(), 1);
        EXPECT_EQ(journal[0].method, "POST");
        EXPECT_TRUE(journal[0].body.isEmpty());
        EXPECT_EQ(journal[0].header("Content-Type"), QByteArray("application/json"));
    }

    // The job is gone now: the mark is only logged, the delete raises.
    runTask(DeviceStorageApi::markMediaDownloaded(kDeviceMediaJobsUid, jobId));
    EXPECT_TRUE(printed(u"[APP-MEDIA] downloaded report failed job=%1 err=Exception: 媒体任务不存在"_s.arg(jobId)));
    EXPECT_THROW(runTask(DeviceStorageApi::deleteMediaJob(kDeviceMediaJobsUid, jobId)), HubException);
    EXPECT_TRUE(printed(u"[APP-MEDIA] deleteJob failed job=%1 err=Exception: 媒体任务不存在"_s.arg(jobId)));
}

// ---- cloud-save tracking ----

class CloudSavePollTest : public MediaJobsTest {
protected:
    // One poll step: the 3 s pause, then the lookup it sends (when the poll
    // still runs). Returns once the poll has handled the answer: it ended, or
    // its lookup's time limit (3 s as well) is gone and its next pause is the
    // one timer armed. The next step's advance must end that pause, never the
    // limit of a lookup whose answer is late on a busy machine.
    void step(FakeClock &clock, const QString &jobId, int lookupsBefore) {
        const qint64 ms = DeviceStorageApi::cloudSavePollStepMs;
        // Counts every 3 s timer armed so far, not those still pending. If it reads 1 for the
        // first pause, the lookup's limit makes it 2 and the next pause 3, which satisfies the +2
        // below. The single armed timer then shows that the limit is gone.
        const int armedBefore = clock.singleShotsArmed(ms);
        clock.advance(ms);
        const QString path = mediaPath(kDeviceMediaJobsUid, u"/"_s + jobId);
        ASSERT_TRUE(waitUntil([&] {
            return released(jobId) || (clock.singleShotsArmed(ms) >= armedBefore + 2 && clock.armedTimers() == 1);
        }));
        // An upper bound and not an equality: a poll whose save was released ends at this step
        // without sending a lookup.
        EXPECT_LE(requests(path), lookupsBefore + 1);
    }
    // The blank after the id keeps a job from matching the line of another whose id merely begins
    // the same way.
    static bool released(const QString &jobId) { return printed(u"[CLOUD-JOB] gate released job="_s + jobId + u" "_s); }
};

TEST_F(CloudSavePollTest, PollEndsForEachReason) {
    struct Row {
        QString name;
        std::function<void(const QString &jobId)> setup;
        // Runs after each lookup the poll made (1, 2, ...).
        std::function<void(const QString &jobId, int lookup)> afterLookup;
        // Usually the duration is three seconds per lookup: 600 lookups make the 1800 s of the
        // time-out row. The released row is the exception, with 2 lookups but 9 s.
        int lookups;  // lookups until it ends
        QString why;
        int afterS;
        // Whether the save was still in the bookkeeping when the poll ended. It is false only
        // where endCloudSave had already removed it.
        bool held;
    };
    const auto lookupPath = [](const QString &jobId) { return mediaPath(kDeviceMediaJobsUid, u"/"_s + jobId); };
    const QList<Row> rows = {
        {u"ready"_s, [&](const QString &j) { store().setStatus(j, u"ready"_s); }, {}, 1, u"status=ready"_s, 3, true},
        {u"failed"_s, [&](const QString &j) { store().setStatus(j, u"failed"_s); }, {}, 1, u"status=failed"_s, 3,
         true},
        {u"progresses to ready"_s,
         [&](const QString &j) {
             // The first lookup still finds the job active and the second finds it ready, so the
             // poll ends after 2 x 3 s = 6 s.
             store().setStatus(j, u"queued"_s);
             store().setAutoAdvance(true);
         },
         {}, 2,
         u"status=ready"_s, 6, true},
        {u"uploading for 1800 s"_s, [&](const QString &j) { store().setStatus(j, u"uploading"_s); }, {}, 600,
         u"timeout"_s, 1800, true},
        {u"forgotten"_s, [&](const QString &j) { store().forget(j); }, {}, 3, u"gone"_s, 9, true},
        // A job seen again in between starts the count of misses anew.
        {u"missing twice, then uploading"_s,
         [&](const QString &j) { store().scriptLookups(j, {u""_s, u""_s, u"uploading"_s, u""_s, u""_s, u""_s}); },
         {}, 6, u"gone"_s, 18, true},
        {u"unreachable"_s,
         [&](const QString &j) {
             // One short of the 20 errors in a row that end the poll. Lookup 20 is answered, then
             // lookups 21 to 40 fail, which gives 40 lookups and 120 s.
             sim().addFault("GET", lookupPath(j), cloudsim::Fault::status(500, "{}").count(19));
         },
         // One answer after 19 failures starts the count of errors anew.
         [&](const QString &j, int lookup) {
             // Installed after the one good answer and without a count, so every later lookup
             // fails until the poll gives up.
             if (lookup == 20) sim().addFault("GET", lookupPath(j), cloudsim::Fault::status(500, "{}"));
         },
         40, u"unreachable (Exception: HTTP 500)"_s, 120, true},
        {u"released"_s, {},
         [&](const QString &j, int lookup) {
             // Removes the entry during the pause after the second lookup. The poll notices when
             // that pause ends, at 9 s, and stops without a third lookup.
             if (lookup == 2) DeviceStorageApi::endCloudSave(j);
         },
         2, u"released"_s, 9, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        // A new clock for each row, so the timer counts in step and the final zero concern this
        // row's poll alone.
        FakeClock clock;
        sim().clearFaults();
        store().setAutoAdvance(false);
        const QString jobId = store().create(kDeviceMediaJobsUid, u"tf"_s, u"/s.mp4"_s, 100, u"cloud"_s).jobId;
        // The common starting state, set before the row's own setup so that the setup can override
        // it. The released row has no setup and keeps it.
        store().setStatus(jobId, u"uploading"_s);
        if (row.setup) row.setup(jobId);
        DeviceStorageApi::trackCloudSave(kDeviceMediaJobsUid, jobId, u"tf|/s.mp4"_s);
        for (int lookup = 0; !released(jobId); ++lookup) {
            // Equality is allowed because the released row needs one more step than it has
            // lookups: the step in which the poll finds its entry gone.
            ASSERT_LE(lookup, row.lookups) << "still polling";
            step(clock, jobId, lookup);
            // A failed ASSERT inside step only leaves that helper. Without this check the loop
            // would go on stepping a poll that is already out of step.
            if (HasFatalFailure()) return;
            if (row.afterLookup && !released(jobId)) row.afterLookup(jobId, lookup + 1);
            if (lookup + 1 < row.lookups) {
                // Catches a poll that ends too early, where the final count alone would not say at
                // which lookup it happened.
                ASSERT_FALSE(released(jobId)) << "ended after " << lookup + 1;
                ASSERT_TRUE(DeviceStorageApi::_cloudSaves.contains(jobId) || row.why == u"released"_s);
            }
        }
        EXPECT_EQ(requests(lookupPath(jobId)), row.lookups);
        EXPECT_TRUE(printed(u"[CLOUD-JOB] gate released job=%1 why=%2 after=%3s held=%4"_s.arg(
            jobId, row.why, QString::number(row.afterS), logFlag(row.held))))
            << printedLines().last().toStdString();
        EXPECT_FALSE(DeviceStorageApi::_cloudSaves.contains(jobId));
        // The finished poll leaves neither a pause nor a lookup limit behind, so nothing of it can
        // fire later.
        EXPECT_EQ(clock.armedTimers(), 0);
    }
}

TEST_F(CloudSavePollTest, TrackingTheSameJobTwiceStartsOnePoll) {
    FakeClock clock;
    const QString jobId = store().create(kDeviceMediaJobsUid, u"tf"_s, u"/t.mp4"_s, 100).jobId;
    store().setStatus(jobId, u"uploading"_s);
    DeviceStorageApi::trackCloudSave(kDeviceMediaJobsUid, jobId, u"tf|/t.mp4"_s);
    DeviceStorageApi::trackCloudSave(kDeviceMediaJobsUid, jobId, u"tf|/other.mp4"_s);
    // The first key wins: the second call for a tracked job changes nothing, neither the entry nor
    // the number of timers below.
    EXPECT_EQ(DeviceStorageApi::_cloudSaves.value(jobId).key, u"tf|/t.mp4"_s);
    EXPECT_EQ(clock.armedTimers(), 1);
    step(clock, jobId, 0);
    EXPECT_EQ(requests(mediaPath(kDeviceMediaJobsUid, u"/"_s + jobId)), 1);

    // An empty job id is never tracked.
    DeviceStorageApi::trackCloudSave(kDeviceMediaJobsUid, QString(), u"tf|/t.mp4"_s);
    EXPECT_FALSE(DeviceStorageApi::noteCloudSave(kDeviceMediaJobsUid, QString(), u"k"_s));
    EXPECT_FALSE(DeviceStorageApi::_cloudSaves.contains(QString()));
    EXPECT_EQ(clock.armedTimers(), 1);

    DeviceStorageApi::endCloudSave(jobId);
    clock.advance(3'000);
    // The first step took 3 s and the pause that was running at the release another 3 s, hence 6
    // s.
    EXPECT_TRUE(waitUntil(
        [&] { return printed(u"[CLOUD-JOB] gate released job=%1 why=released after=6s held=false"_s.arg(jobId)); }));
    // Still only the lookup from the first step, so the poll that was released sent nothing more.
    EXPECT_EQ(sim().journal().size(), 1);
}

TEST_F(MediaJobsTest, CloudSaveBusyMatchesTheDeviceAndSkipsTheSameFile) {
    struct Save {
        QString uid, jobId, key;
    };
    struct Row {
        QString name;
        QList<Save> saves;
        // Devices with a save request on its way. Such a request has no file key yet, so it makes
        // the device busy even when exceptKey names the same file.
        QStringList requesting;
        QString uid;
        // The file the caller is about to save: a tracked save with this key does not count as
        // busy. Without a value every save of the device counts.
        std::optional<QString> exceptKey;
        bool busy;
    };
    // Small letters plus blanks on both sides, to show that ids are trimmed and put in upper case
    // both when stored and when asked for.
    const QString lower = u"  "_s + kDeviceMediaJobsUid.toLower() + u" "_s;
    const QList<Row> rows = {
        {u"nothing"_s, {}, {}, kDeviceMediaJobsUid, std::nullopt, false},
        {u"only the same file"_s, {{kDeviceMediaJobsUid, u"j1"_s, u"k"_s}}, {}, kDeviceMediaJobsUid, u"k"_s, false},
        {u"another file"_s,
         {{kDeviceMediaJobsUid, u"j1"_s, u"k"_s}, {kDeviceMediaJobsUid, u"j2"_s, u"k2"_s}},
         {},
         kDeviceMediaJobsUid,
         u"k"_s,
         true},
        {u"no key to skip"_s, {{kDeviceMediaJobsUid, u"j1"_s, u"k"_s}}, {}, kDeviceMediaJobsUid, std::nullopt, true},
        {u"another device"_s, {{kOtherUid, u"j1"_s, u"k2"_s}}, {}, kDeviceMediaJobsUid, u"k"_s, false},
        {u"tracked in small letters"_s, {{lower, u"j1"_s, u"k2"_s}}, {}, kDeviceMediaJobsUid, u"k"_s, true},
        {u"asked in small letters"_s, {{kDeviceMediaJobsUid, u"j1"_s, u"k2"_s}}, {}, lower, u"k"_s, true},
        {u"request in flight"_s, {}, {lower}, kDeviceMediaJobsUid, u"k"_s, true},
        {u"request in flight, same file"_s,
         {{kDeviceMediaJobsUid, u"j1"_s, u"k"_s}},
         {kDeviceMediaJobsUid},
         kDeviceMediaJobsUid,
         u"k"_s,
         true},
        {u"other device's request"_s, {}, {kOtherUid}, kDeviceMediaJobsUid, std::nullopt, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        // The bookkeeping is static, so the saves and requests of one row would otherwise make the
        // next one busy.
        DeviceStorageApi::_resetMediaJobsForTests();
        for (const Save &s : row.saves) ASSERT_TRUE(DeviceStorageApi::noteCloudSave(s.uid, s.jobId, s.key));
        for (const QString &u : row.requesting) DeviceStorageApi::beginCloudSaveRequest(u);
        EXPECT_EQ(DeviceStorageApi::cloudSaveBusy(row.uid, row.exceptKey), row.busy);
    }
    EXPECT_EQ(DeviceStorageApi::_normUid(lower), kDeviceMediaJobsUid);
}

TEST_F(MediaJobsTest, SaveRequestsAreCountedPerDevice) {
    DeviceStorageApi::endCloudSaveRequest(kDeviceMediaJobsUid);  // without a begin
    // An end without a begin must leave no entry. A stored count of -1 would cancel out the next
    // real begin.
    EXPECT_TRUE(DeviceStorageApi::_cloudSaveRequesting.isEmpty());

    DeviceStorageApi::beginCloudSaveRequest(kDeviceMediaJobsUid);
    // A differently written id of the same device, which has to raise the existing count to 2 and
    // not open a second entry.
    DeviceStorageApi::beginCloudSaveRequest(u" "_s + kDeviceMediaJobsUid.toLower());
    EXPECT_EQ(DeviceStorageApi::_cloudSaveRequesting.value(kDeviceMediaJobsUid), 2);
    DeviceStorageApi::endCloudSaveRequest(kDeviceMediaJobsUid);
    // One of the two requests is still out, so the device stays busy until the second end.
    EXPECT_TRUE(DeviceStorageApi::cloudSaveBusy(kDeviceMediaJobsUid, std::nullopt));
    DeviceStorageApi::endCloudSaveRequest(kDeviceMediaJobsUid.toLower());
    EXPECT_FALSE(DeviceStorageApi::cloudSaveBusy(kDeviceMediaJobsUid, std::nullopt));
    // The entry is removed when its count reaches zero, not kept with a 0.
    EXPECT_FALSE(DeviceStorageApi::_cloudSaveRequesting.contains(kDeviceMediaJobsUid));
    DeviceStorageApi::endCloudSaveRequest(kDeviceMediaJobsUid);
    EXPECT_TRUE(DeviceStorageApi::_cloudSaveRequesting.isEmpty());
}

TEST_F(MediaJobsTest, LiveViewCancelsTheDevicesTrackedSaves) {
    EXPECT_EQ(DeviceStorageApi::cancelCloudSavesForLive(kDeviceMediaJobsUid), 0);
    // Real time for a stray request to reach the simulator, without which the empty journal would
    // prove little.
    pumpEvents(50);
    EXPECT_TRUE(sim().journal().isEmpty());

    // Has to exist before the first trackCloudSave, whose poll arms its pause at once and would
    // otherwise wait in real time.
    FakeClock clock;
    const QString a = store().create(kDeviceMediaJobsUid, u"tf"_s, u"/a.mp4"_s, 10, u"cloud"_s).jobId;
    const QString b = store().create(kDeviceMediaJobsUid, u"tf"_s, u"/b.mp4"_s, 10, u"cloud"_s).jobId;
    const QString other = store().create(kOtherUid, u"tf"_s, u"/o.mp4"_s, 10, u"cloud"_s).jobId;
    for (const QString &j : {a, b, other}) store().setStatus(j, u"uploading"_s);
    DeviceStorageApi::trackCloudSave(kDeviceMediaJobsUid.toLower(), a, u"ka"_s);
    ASSERT_TRUE(DeviceStorageApi::noteCloudSave(kDeviceMediaJobsUid, b, u"kb"_s));
    // An id the store does not know, so its cancel is refused. It shows that one failure is logged
    // and does not keep the other cancels from going out.
    ASSERT_TRUE(DeviceStorageApi::noteCloudSave(kDeviceMediaJobsUid, u"mj-unknown"_s, u"kc"_s));
    DeviceStorageApi::trackCloudSave(kOtherUid, other, u"ko"_s);

    // Counts the saves it took over, not the cancels that succeeded: a, b and the unknown job. The
    // first was tracked under the lower-case id, and the other device's save is left alone.
    EXPECT_EQ(DeviceStorageApi::cancelCloudSavesForLive(kDeviceMediaJobsUid), 3);
    // Gone from the bookkeeping before any answer.
    EXPECT_EQ(DeviceStorageApi::_cloudSaves.keys(), QList<QString>{other});
    for (const QString &j : {a, b, u"mj-unknown"_s})
        EXPECT_TRUE(printed(u"[CLOUD-JOB] live starts -> cancel cloud save job="_s + j));

    ASSERT_TRUE(waitUntil([&] { return printed(u"cancel for live failed"_s); }));
    ASSERT_TRUE(waitUntil([&] {
        return store().job(a)->status == u"cancelled" && store().job(b)->status == u"cancelled";
    }));
    EXPECT_TRUE(printed(u"[CLOUD-JOB] cancel for live failed job=mj-unknown err=Exception: 媒体任务不存在"_s));
    // The refused cancel is among them: three were sent for three saves.
    EXPECT_EQ(store().calls(u"cancel"_s).size(), 3);
    EXPECT_EQ(store().job(other)->status, u"uploading"_s);

    // The poll of a cancelled save stops at its next step; the other goes on.
    clock.advance(3'000);
    EXPECT_TRUE(waitUntil(
        [&] { return printed(u"[CLOUD-JOB] gate released job=%1 why=released after=3s held=false"_s.arg(a)); }));
    // Waits for the answer too, not just for the request. With the lookup still open, the next 3 s
    // would run into its time limit instead of ending a pause.
    ASSERT_TRUE(waitUntil([&] { return requests(mediaPath(kOtherUid, u"/"_s + other)) == 1 && hubRepliesSettled(); }));
    EXPECT_TRUE(DeviceStorageApi::_cloudSaves.contains(other));
    // Lets the poll handle the finished reply and arm its next pause, which the last advance then
    // ends.
    pumpEvents(1);
    // Ends the remaining poll before the test returns, so that none is left waiting on a clock
    // that is about to go.
    DeviceStorageApi::endCloudSave(other);
    clock.advance(3'000);
    EXPECT_TRUE(waitUntil([&] { return printed(u"[CLOUD-JOB] gate released job=%1 why=released"_s.arg(other)); }));
}

}  // namespace
