// The stand-in's download site through real HTTPS: the update manifest, its
// members in their order, and the download page its url leads to.
#include "download_site.h"
#include "sim_client.h"

#include <gtest/gtest.h>

using namespace cloudsim;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString kSiteManifest = u"/download/latest.json"_s;

class CloudSimDownloadSite : public ::testing::Test {
protected:
    DownloadSiteStore &site() { return DownloadSiteStore::of(cloud.sim()); }
    QString page() const { return u"https://127.0.0.1:%1/#download"_s.arg(cloud.port()); }

    CloudSimInstance cloud;
    SimClient client;
};

// Until a release is set the site is a server without these files, so that a
// test serving none sees what a client sees of a missing manifest.
TEST_F(CloudSimDownloadSite, WithoutAReleaseThereIsNoManifestAndNoPage) {
    for (const QString &path : {kSiteManifest, u"/"_s}) {
        SCOPED_TRACE(path.toStdString());
        const SimReply r = client.get(cloud, path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "404 page not found\n");
    }
}

TEST_F(CloudSimDownloadSite, TheManifestListsEachPlatformsReleaseInItsOrder) {
    struct Row {
        const char *why;
        QList<QPair<QString, SimRelease>> releases;
        QByteArray body;  // "PAGE" stands for the download page's address
    };
    const Row rows[] = {
        {"the release of this client's platform, without an address of its own",
         {{u"windows"_s, {u"2026.12.08.0428"_s, {}, u"修复了一些问题"_s}}},
         R"({"windows":{"version":"2026.12.08.0428","url":"PAGE","notes":"修复了一些问题"}})"},
        {"an address of its own, and notes that need escaping",
         {{u"windows"_s, {u"20261209042800"_s, u"https://127.0.0.1:9/setup.exe"_s, u"a \"b\"\nc"_s}}},
         R"({"windows":{"version":"20261209042800","url":"https://127.0.0.1:9/setup.exe","notes":"a \"b\"\nc"}})"},
        {"two platforms, kept in the order first set; a later one replaces in place",
         {{u"windows"_s, {u"1"_s, u"https://x/1"_s, {}}},
          {u"android"_s, {u"2"_s, u"https://x/2"_s, {}}},
          {u"windows"_s, {u"3"_s, u"https://x/3"_s, {}}}},
         R"({"windows":{"version":"3","url":"https://x/3","notes":""},"android":{"version":"2","url":"https://x/2","notes":""}})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        site().clear();
        for (const auto &[platform, release] : row.releases) site().setRelease(platform, release);
        // As the client asks: a fresh "t" every time, and no token.
        const SimReply r = client.get(cloud, kSiteManifest + u"?t=1765170000000"_s);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
        EXPECT_EQ(r.body, QByteArray(row.body).replace("PAGE", page().toUtf8()));
        EXPECT_EQ(r.body, site().manifest());
    }
    const QList<JournalEntry> asked = cloud.sim().journal(kSiteManifest);
    ASSERT_EQ(asked.size(), 3);
    EXPECT_EQ(asked.front().queryValue(u"t"_s), std::optional<QString>(u"1765170000000"_s));

    site().removeRelease(u"windows"_s);
    EXPECT_EQ(client.get(cloud, kSiteManifest).body, R"({"android":{"version":"2","url":"https://x/2","notes":""}})");
    site().removeRelease(u"android"_s);
    EXPECT_EQ(client.get(cloud, kSiteManifest).status, 404);
}

// Where the manifest's url and the client's "download page" button lead.
TEST_F(CloudSimDownloadSite, TheDownloadPageNamesEachRelease) {
    site().setRelease(u"windows"_s, {u"2026.12.09.0428"_s, {}, u"<修复>"_s});
    EXPECT_EQ(site().downloadPage(), page());
    const SimReply r = client.get(cloud, u"/"_s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    const QString html = QString::fromUtf8(r.body);
    EXPECT_TRUE(html.contains(u"id=\"download\""_s)) << html.toStdString();
    EXPECT_TRUE(html.contains(u"windows: 2026.12.09.0428"_s)) << html.toStdString();
    EXPECT_TRUE(html.contains(u"&lt;修复&gt;"_s)) << "notes are text, not markup";
    EXPECT_EQ(client.post(cloud, kSiteManifest, {}).status, 405);
}

}  // namespace
