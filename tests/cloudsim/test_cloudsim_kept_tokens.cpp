// The tokens a stand-in keeps across its restarts: a stand-in started again
// over the same file honours the sign-ins of the one before, and nothing else.
#include "kept_tokens.h"
#include "sim_client.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace cloudsim;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString kKeptPhone = u"13800138000"_s;
const QString kKeptOtherPhone = u"13900139000"_s;

mode_t keptModeOf(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

QByteArray keptContentOf(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

void writeKeptFile(const QString &path, const QByteArray &content, QFile::Permissions permissions) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    ASSERT_TRUE(f.setPermissions(permissions));
}

// One start of the stand-in: the seed (the demo account with a token the seed
// makes anew each start), then the kept tokens.
struct KeptStart {
    explicit KeptStart(const QString &file) {
        SimUser u;
        u.phone = kKeptPhone;
        u.password = u"secret1"_s;
        seededToken = cloud.sim().addUser(u).toLatin1();
        keeper = new KeptTokens(cloud.sim(), file);
    }
    bool start() { return keeper->start(&warning, &error); }
    QByteArray signIn() {
        const SimReply r = client.post(cloud, u"/api/app/login"_s, {{u"username"_s, kKeptPhone}, {u"password"_s, u"secret1"_s}});
        return r.json().value(u"user_token"_s).toString().toLatin1();
    }
    int profileStatus(const QByteArray &token) { return client.get(cloud, u"/api/app/user/profile"_s, token).status; }

    CloudSimInstance cloud;
    SimClient client;
    KeptTokens *keeper = nullptr;
    QByteArray seededToken;
    QString warning, error;
};

class CloudSimKeptTokens : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QTemporaryDir dir;
    const QString file = dir.filePath(u"cloud-tokens"_s);
};

TEST_F(CloudSimKeptTokens, ASignInOutlivesTheStandInThatIssuedIt) {
    QByteArray first, second;
    {
        KeptStart one(file);
        ASSERT_TRUE(one.start()) << one.error.toStdString();
        EXPECT_TRUE(one.warning.isEmpty());
        // Written at once, empty: the seed's own token is not the file's.
        EXPECT_EQ(keptContentOf(file), "");
        EXPECT_EQ(keptModeOf(file) & 0777, 0600u);
        first = one.signIn();
        second = one.signIn();
        ASSERT_FALSE(first.isEmpty());
        EXPECT_EQ(keptContentOf(file), "user 13800138000 token " + first + "\nuser 13800138000 token " + second + "\n");
        EXPECT_EQ(keptModeOf(file) & 0777, 0600u);
        EXPECT_FALSE(QFile::exists(file + u".part"_s));
    }
    KeptStart again(file);
    ASSERT_TRUE(again.start()) << again.error.toStdString();
    EXPECT_EQ(again.keeper->kept(kKeptPhone), (QStringList{QString::fromLatin1(first), QString::fromLatin1(second)}));
    struct Row {
        const char *why;
        QByteArray token;
        int status;
    };
    const Row rows[] = {
        {"the first sign-in of the last start", first, 200},
        {"the second", second, 200},
        {"this start's own seed", again.seededToken, 200},
        {"a token never issued", first + "0", 403},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(again.profileStatus(row.token), row.status);
    }
}

// A reset ends every sign-in of the account, the kept ones too.
TEST_F(CloudSimKeptTokens, AResetEndsTheKeptSignIns) {
    QByteArray before;
    {
        KeptStart one(file);
        ASSERT_TRUE(one.start());
        before = one.signIn();
    }
    KeptStart again(file);
    ASSERT_TRUE(again.start());
    again.cloud.sim().setFixedSmsCode(u"246810"_s);
    ASSERT_EQ(again.client.post(again.cloud, u"/api/app/sms/send"_s, {{u"phone"_s, kKeptPhone}, {u"purpose"_s, u"reset"_s}})
                  .code(),
              0);
    const SimReply reset = again.client.post(
        again.cloud, u"/api/app/password/reset-sms"_s,
        {{u"phone"_s, kKeptPhone}, {u"code"_s, u"246810"_s}, {u"new_password"_s, u"fresh12"_s}});
    ASSERT_EQ(reset.code(), 0);
    const QByteArray after = reset.json().value(u"user_token"_s).toString().toLatin1();
    EXPECT_EQ(keptContentOf(file), "user 13800138000 token " + after + "\n");
    EXPECT_EQ(again.profileStatus(before), 403);
}

// What the file may hold: lines of the seeded accounts only, the newest
// `kPerAccount` of each; a line of another account or of no shape is dropped.
TEST_F(CloudSimKeptTokens, OnlyTheSeededAccountsNewestTokensAreKept) {
    QByteArray content = "user " + kKeptOtherPhone.toLatin1() + " token other0\n" + "garbage line\n" +
                         "user 13800138000 token has space\n" + "user 13800138000 token bad\x01tok\n";
    for (int i = 0; i < KeptTokens::kPerAccount + 3; ++i)
        content += "user 13800138000 token tok" + QByteArray::number(i) + "\n";
    writeKeptFile(file, content, QFile::ReadOwner | QFile::WriteOwner);
    KeptStart start(file);
    ASSERT_TRUE(start.start()) << start.error.toStdString();
    EXPECT_TRUE(start.warning.isEmpty());
    const QStringList kept = start.keeper->kept(kKeptPhone);
    ASSERT_EQ(kept.size(), KeptTokens::kPerAccount);
    EXPECT_EQ(kept.front(), u"tok3"_s);
    EXPECT_EQ(kept.back(), u"tok%1"_s.arg(KeptTokens::kPerAccount + 2));
    EXPECT_FALSE(keptContentOf(file).contains("other0"));
    EXPECT_FALSE(keptContentOf(file).contains("garbage"));
    EXPECT_EQ(start.profileStatus("other0"), 403);
    // Beyond what is kept the tokens still count in this start: only the file
    // forgets the oldest.
    EXPECT_EQ(start.profileStatus("tok0"), 200);
    EXPECT_EQ(start.profileStatus(kept.back().toLatin1()), 200);
}

// Tokens that another user may have read are not honoured; the file is
// replaced with one of the owner's alone, and a link is replaced, not
// followed.
TEST_F(CloudSimKeptTokens, AFileOthersMayReadOrALinkIsNotReadButReplaced) {
    const QString elsewhere = dir.filePath(u"elsewhere"_s);
    struct Row {
        const char *why;
        std::function<void()> plant;
        QString warning;
    };
    const Row rows[] = {
        {"readable by the group and others",
         [&] { writeKeptFile(file, "user 13800138000 token seen1\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther); },
         u"other users may read or write it"_s},
        {"a link to an owner-only file",
         [&] {
             writeKeptFile(elsewhere, "user 13800138000 token seen1\n", QFile::ReadOwner | QFile::WriteOwner);
             ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(file).constData()), 0);
         },
         u"it is a link"_s},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        QFile::remove(file);
        QFile::remove(elsewhere);
        ASSERT_NO_FATAL_FAILURE(row.plant());
        KeptStart start(file);
        ASSERT_TRUE(start.start()) << start.error.toStdString();
        EXPECT_TRUE(start.warning.contains(row.warning)) << start.warning.toStdString();
        EXPECT_FALSE(start.warning.contains(u"seen1"_s)) << "a token in a message";
        EXPECT_EQ(start.profileStatus("seen1"), 403);
        EXPECT_TRUE(S_ISREG(keptModeOf(file)));
        EXPECT_EQ(keptModeOf(file) & 0777, 0600u);
        EXPECT_EQ(keptContentOf(file), "");
        if (QFile::exists(elsewhere)) EXPECT_EQ(keptContentOf(elsewhere), "user 13800138000 token seen1\n");
    }
}

TEST_F(CloudSimKeptTokens, AFileThatCannotBeWrittenFailsTheStart) {
    KeptStart start(dir.filePath(u"missing/cloud-tokens"_s));
    EXPECT_FALSE(start.start());
    EXPECT_FALSE(start.error.isEmpty());
}

}  // namespace
