// The download task's progress and lane bookkeeping, and the rate text of a
// transfer.

#include "recordings/download_task.h"
#include "recordings/transfer_link.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

QList<MediaFilelistItem> files(int n) {
    QList<MediaFilelistItem> items;
    for (int i = 0; i < n; ++i)
        items.append(MediaFilelistItem(DeviceStorageSource::tf, u"/TeslaCam/SavedClips/f%1.mp4"_s.arg(i),
                                       u"f%1.mp4"_s.arg(i), 100));
    return items;
}

TEST(DownloadTaskTest, ProgressCountsEachFileAsOneEqualShare) {
    // The third argument, 2, counts files of the group that are already done, so the two listed
    // files make a total of four shares.
    DownloadTask group(files(2), 2, u"2024-05-01_08-30-00"_s);
    group.startLane(u"tf|/a"_s);
    group.noteSaveStarted();
    group.noteSaveProgress(0.5);  // upload done, half saved
    // The upload fills the first 0.8 of a lane and the save the last 0.2, so half a save gives 0.8
    // + 0.2 * 0.5 = 0.9.
    EXPECT_DOUBLE_EQ(group.laneFraction, 0.9);
    EXPECT_DOUBLE_EQ(group.progress(), 0.725);

    // With no files there are no shares to divide by, and progress must come out as 0 rather than
    // NaN.
    DownloadTask empty({}, 0);
    EXPECT_EQ(empty.progress(), 0);
    EXPECT_FALSE(empty.groupKey);
    EXPECT_FALSE(empty.cancelToken->cancelled);

    // Never beyond 1, whatever the counters say.
    DownloadTask over(files(1), 0);
    over.doneLanes = 3;
    EXPECT_EQ(over.progress(), 1.0);
}

TEST(DownloadTaskTest, ALaneStartsFromItsPrefetchedUploadAndEndsClean) {
    DownloadTask task(files(3), 0, u"g"_s);
    task.jobToKey.insert(u"J2"_s, u"tf|/b"_s);
    task.notePrefetchProgress(u"tf|/b"_s, 0.5);
    task.notePrefetchProgress(u"tf|/b"_s, 0.3);  // never falls
    // Stands for a cancel sent during an earlier lane; startLane has to clear it so that it does
    // not carry over to the next job.
    task.cancelJobSent = true;

    task.startLane(u"tf|/a"_s);
    EXPECT_EQ(task.phase, u"缓存中"_s);
    // Nothing was prefetched for this key, so the fraction is unset, which differs from a known 0.
    EXPECT_FALSE(task.phaseFraction);
    EXPECT_EQ(task.laneFraction, 0);
    EXPECT_FALSE(task.cancelJobSent);
    task.jobId = u"J1"_s;
    task.noteUploadProgress(0.5);
    EXPECT_DOUBLE_EQ(task.laneFraction, 0.4);
    task.completeLane(true);
    EXPECT_EQ(task.doneLanes, 1);
    EXPECT_EQ(task.okLanes, 1);
    EXPECT_FALSE(task.jobId);
    EXPECT_FALSE(task.currentKey);

    task.startLane(u"tf|/b"_s);
    EXPECT_EQ(task.phase, u"上传中"_s);
    EXPECT_EQ(task.phaseFraction, 0.5);
    // The lane opens with the higher prefetched value, 0.5 * 0.8 = 0.4; had the later 0.3 replaced
    // it, this would be 0.24.
    EXPECT_DOUBLE_EQ(task.laneFraction, 0.4);
    task.completeLane(false);
    EXPECT_EQ(task.failedLanes, 1);
    // A failed lane also drops its prefetched fraction and every job mapped to its key checked
    // here, so a retry cannot start from stale progress.
    EXPECT_FALSE(task.prefetchProgress.contains(u"tf|/b"_s));
    EXPECT_FALSE(task.jobToKey.contains(u"J2"_s));
}

TEST(DownloadTaskTest, JobProgressOnlyRisesAndIsClaimedByItsFile) {
    DownloadTask task(files(2), 0);
    // Progress may come in before the job's file is known, so it waits under the job id until
    // claimJobProgress gives it to a file key.
    task.noteJobProgress(u"J9"_s, 0.6);
    task.noteJobProgress(u"J9"_s, 0.2);
    EXPECT_EQ(task.jobProgress.value(u"J9"_s), 0.6);
    task.claimJobProgress(u"J9"_s, u"tf|/x"_s);
    EXPECT_EQ(task.prefetchProgress.value(u"tf|/x"_s), 0.6);
    // Claiming a job without progress must not leave a 0 entry behind.
    task.claimJobProgress(u"unknown"_s, u"tf|/y"_s);
    EXPECT_FALSE(task.prefetchProgress.contains(u"tf|/y"_s));

    task.abortBusy(u"另一台终端正在直播,等它结束再下载"_s);
    EXPECT_TRUE(task.cancelled);
    EXPECT_TRUE(task.cancelToken->cancelled);
    EXPECT_EQ(task.busyMessage, u"另一台终端正在直播,等它结束再下载"_s);
}

TEST(TransferLinkTest, RateTextsCarryTheLinksOverhead) {
    struct Case {
        qint64 kBps;
        TransferLink link;
        QString text;
    };
    // The input is in KiB/s: 122 is 122 * 8192 = 999,424 bps, and only the link's overhead lifts
    // it into the Mbps range.
    const Case cases[] = {
        {1, TransferLink::wifiTcp, u"9 Kbps"_s},          // 8,719 bps
        {100, TransferLink::mobileUdp, u"891 Kbps"_s},    // 891,200 bps
        {122, TransferLink::wifiTcp, u"1.1 Mbps"_s},      // 1,063,770 bps
        {1000, TransferLink::mobileTcp, u"8.5 Mbps"_s},   // 8,494,992 bps
        {0, TransferLink::mobileTcp, u"0 bps"_s},
    };
    for (const Case &c : cases) EXPECT_EQ(formatBitRateFromKBps(c.kBps, c.link), c.text) << c.kBps;
    EXPECT_EQ(toString(TransferLink::mobileUdp), u"TransferLink.mobileUdp"_s);
    // A device's upload in kbit/s: 64 kbit/s is 7.8125 KiB/s, 66,367 bps with
    // the mobile link's overhead; not 64 KiB/s (531 Kbps).
    EXPECT_DOUBLE_EQ(kibPerSecondFromKbit(64), 7.8125);
    EXPECT_EQ(formatBitRateFromKBps(kibPerSecondFromKbit(64), TransferLink::mobileTcp), u"66 Kbps"_s);
    // 1 kbit/s is about 0.122 KiB/s, so the fraction has to survive the call; cut to a whole
    // number it would read "0 bps".
    EXPECT_EQ(formatBitRateFromKBps(kibPerSecondFromKbit(1), TransferLink::mobileTcp), u"1 Kbps"_s);
}

}  // namespace
