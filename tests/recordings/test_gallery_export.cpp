// The copy of finished downloads into the Pictures folder and the wrapping
// of raw H.264 clips before they leave the application: real files, ffmpeg
// clips and ffprobe.

#include "core/log_buffer.h"
#include "library/local_downloads_index.h"
#include "recordings/gallery_export.h"
#include "support/media_tools.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

class GalleryExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogBuffer::resetForTests();
        downloads = LocalDownloadsIndex::requireDownloadDirectory();
        veyra = home.pictures() + u"/Veyra"_s;
    }

    QString put(const QString &relative, const QByteArray &bytes) {
        const QString path = downloads + u'/' + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(media::writeFile(path, bytes));
        return path;
    }

    // Marks a file with an old time, so that a rewrite shows.
    static void age(const QString &path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(1'000'000'000), QFileDevice::FileModificationTime));
    }
    static qint64 mtime(const QString &path) { return QFileInfo(path).lastModified().toSecsSinceEpoch(); }

    TempHome home;
    QString downloads;
    QString veyra;
};

TEST_F(GalleryExportTest, CopiesWhatExistsOnceAndReplacesOnlyACopyOfAnotherSize) {
    const QString a = put(u"a.mp4"_s, "aaaa");
    const QString b = put(u"b.mp4"_s, "bbbbbb");

    const auto folder = runTask(GalleryExport::exportToGallery({a, downloads + u"/gone.mp4"_s, b}));
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, veyra);
    EXPECT_EQ(media::readFile(veyra + u"/a.mp4"_s), "aaaa");
    EXPECT_EQ(media::readFile(veyra + u"/b.mp4"_s), "bbbbbb");
    EXPECT_FALSE(QFile::exists(veyra + u"/gone.mp4"_s));
    EXPECT_TRUE(printed(u"[SHARE] 复制到图片库 文件=2 目录="_s + veyra));
    EXPECT_EQ(GalleryExport::galleryExportNote(*folder), u"已复制到 "_s + QDir::toNativeSeparators(veyra));

    // Again: same names and sizes are kept as they are, and the folder is
    // still the answer.
    age(veyra + u"/a.mp4"_s);
    age(veyra + u"/b.mp4"_s);
    EXPECT_EQ(runTask(GalleryExport::exportToGallery({a, b})), veyra);
    EXPECT_EQ(mtime(veyra + u"/a.mp4"_s), 1'000'000'000);
    EXPECT_EQ(mtime(veyra + u"/b.mp4"_s), 1'000'000'000);

    // A copy of another size is replaced whole; the other stays.
    put(u"a.mp4"_s, "a longer clip");
    EXPECT_EQ(runTask(GalleryExport::exportToGallery({a, b})), veyra);
    EXPECT_EQ(media::readFile(veyra + u"/a.mp4"_s), "a longer clip");
    EXPECT_EQ(mtime(veyra + u"/b.mp4"_s), 1'000'000'000);
    EXPECT_EQ(QDir(veyra).entryList(QDir::Files | QDir::Hidden, QDir::Name), (QStringList{u"a.mp4"_s, u"b.mp4"_s}))
        << "no temporary copy left behind";

    // Nothing that exists: no export and no folder made.
    QDir(veyra).removeRecursively();
    EXPECT_FALSE(runTask(GalleryExport::exportToGallery({downloads + u"/gone.mp4"_s})));
    EXPECT_FALSE(QFileInfo::exists(veyra));
    // The given files are never touched.
    EXPECT_EQ(media::readFile(a), "a longer clip");
}

TEST_F(GalleryExportTest, WithoutAPicturesFolderNothingIsCopied) {
    const QString a = put(u"a.mp4"_s, "aaaa");
    ASSERT_TRUE(QDir(home.pictures()).removeRecursively());
    EXPECT_FALSE(runTask(GalleryExport::exportToGallery({a})));
    EXPECT_TRUE(printed(u"[SHARE] 复制到图片库失败: 找不到 "_s + home.pictures()));
    EXPECT_FALSE(QFileInfo::exists(home.pictures()));

    // A Pictures "folder" that is a file is missing too.
    ASSERT_TRUE(media::writeFile(home.pictures(), "not a folder"));
    EXPECT_FALSE(runTask(GalleryExport::exportToGallery({a})));
}

TEST_F(GalleryExportTest, ADevicesOwnSubfolderGetsItsOwnGalleryFolder) {
    // Two cars name their clips alike; the second car's download went to its
    // own subfolder, and so does its copy.
    const QString flat = put(u"2024-05-01_08-30-00-front.mp4"_s, "car A");
    const QString own = put(u"00B002/2024-05-01_08-30-00-front.mp4"_s, "car B!");
    const QString other = put(u"sub/clip.mp4"_s, "not a device folder");

    EXPECT_EQ(runTask(GalleryExport::exportToGallery({flat})), veyra);
    EXPECT_EQ(runTask(GalleryExport::exportToGallery({own})), veyra + u"/00B002"_s);
    EXPECT_EQ(media::readFile(veyra + u"/2024-05-01_08-30-00-front.mp4"_s), "car A");
    EXPECT_EQ(media::readFile(veyra + u"/00B002/2024-05-01_08-30-00-front.mp4"_s), "car B!");

    // Only a device number's folder right under the downloads folder counts.
    EXPECT_EQ(runTask(GalleryExport::exportToGallery({other})), veyra);
    EXPECT_TRUE(QFile::exists(veyra + u"/clip.mp4"_s));

    // For a list, the folder of the last file.
    EXPECT_EQ(runTask(GalleryExport::exportToGallery({own, flat})), veyra);
    EXPECT_EQ(runTask(GalleryExport::exportToGallery({flat, own})), veyra + u"/00B002"_s);
}

TEST_F(GalleryExportTest, RawClipsAreWrappedInOrderWithTheirNamedDurationAndTheWrapsRemovedAfterTheCopy) {
    if (!media::haveTools()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    media::Encoding enc;
    enc.frames = 50;  // 2 s at 25 pictures per second
    const QString source = media::makeRawVideo(u"gallery_50.h264"_s, enc);
    ASSERT_FALSE(source.isEmpty()) << media::lastError().toStdString();
    const QByteArray raw = media::readFile(source);
    const QString mp4 = put(u"plain.mp4"_s, "already an mp4");
    // The name's duration (04: 4 s) sets the frame rate; ".264" names carry none.
    const QString named = put(u"front_04.h264"_s, raw);
    const QString unnamed = put(u"back_04.264"_s, raw);

    int shown = 0, hidden = 0;
    QString shownText;
    qint64 shownFor = 0;
    GalleryMessenger messenger{[&](const QString &text, qint64 ms) {
                                   ++shown;
                                   shownText = text;
                                   shownFor = ms;
                               },
                               [&] { ++hidden; }};

    const QStringList wrapped = runTask(GalleryExport::_wrapRawH264({mp4, named, unnamed}, messenger), 60000);
    ASSERT_EQ(wrapped.size(), 3);
    EXPECT_EQ(wrapped[0], mp4);
    EXPECT_TRUE(wrapped[1].endsWith(u"/front_04.mp4"_s)) << wrapped[1].toStdString();
    EXPECT_TRUE(wrapped[2].endsWith(u"/back_04.mp4"_s)) << wrapped[2].toStdString();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(shownText, u"零跑录像正在封装为 MP4…"_s);
    EXPECT_EQ(shownFor, 30000);
    const media::Probe withName = media::probe(wrapped[1]);
    const media::Probe withoutName = media::probe(wrapped[2]);
    ASSERT_TRUE(withName.ok && withoutName.ok);
    EXPECT_NEAR(withName.formatDuration, 4.0, 0.1);
    EXPECT_NEAR(withoutName.formatDuration, 2.0, 0.1);

    // No raw file: the list comes back as it was and nothing is shown.
    shown = hidden = 0;
    EXPECT_EQ(runTask(GalleryExport::_wrapRawH264({mp4}, messenger)), QStringList{mp4});
    EXPECT_EQ(shown + hidden, 0);

    // The export copies the MP4s and removes the wraps it made; the raw
    // downloads stay.
    EXPECT_EQ(runTask(GalleryExport::exportToGallery({mp4, named, unnamed}), 60000), veyra);
    EXPECT_EQ(media::probe(veyra + u"/front_04.mp4"_s).frames, 50);
    EXPECT_TRUE(QFile::exists(veyra + u"/back_04.mp4"_s));
    EXPECT_TRUE(QFile::exists(veyra + u"/plain.mp4"_s));
    EXPECT_FALSE(QFile::exists(wrapped[1]));
    EXPECT_FALSE(QFile::exists(wrapped[2]));
    EXPECT_EQ(media::readFile(named), raw);
    EXPECT_EQ(media::readFile(unnamed), raw);
}

TEST_F(GalleryExportTest, ARawClipThatCannotBeWrappedIsCopiedAsItIs) {
    const QString broken = put(u"broken_10.h264"_s, QByteArray(4096, '\x5a'));
    EXPECT_EQ(runTask(GalleryExport::_wrapRawH264({broken})), QStringList{broken});
    EXPECT_TRUE(printed(u"[SHARE] 裸码流封装 MP4 失败,按原文件处理: "_s + broken));
    EXPECT_EQ(runTask(GalleryExport::exportToGallery({broken})), veyra);
    EXPECT_EQ(QFileInfo(veyra + u"/broken_10.h264"_s).size(), 4096);
    EXPECT_EQ(QFileInfo(broken).size(), 4096);
}

TEST_F(GalleryExportTest, FileExistsOnlyForFiles) {
    const QString a = put(u"a.mp4"_s, "a");
    EXPECT_TRUE(GalleryExport::_fileExists(a));
    EXPECT_FALSE(GalleryExport::_fileExists(downloads));
    EXPECT_FALSE(GalleryExport::_fileExists(downloads + u"/none"_s));
    EXPECT_FALSE(GalleryExport::_fileExists(QString()));
}

}  // namespace
