/*
 * Exercises SecretStore with its file backend inside a temporary home, through its calls and
 * through the raw text on disk. A stored key has two parts: the value in the secrets file, and a
 * note under app.secret_backend in the preferences that names the backend. A read needs both,
 * which is why several tests damage or drop one of them. Prefs::reopen plays the restart of the
 * application and also follows each change of the settings path.
 */
#include "core/app_paths.h"
#include "core/prefs.h"
#include "platform/secret_store.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {

class SecretStoreTest : public testing::Test {
protected:
    TempHome home;

    // A file that cannot be opened reads as empty text, so a missing file counts as containing
    // nothing.
    QByteArray settingsText() {
        QFile f(AppPaths::settingsFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QByteArray secretsText() {
        QFile f(SecretStore::filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Looks in the folder of the secrets file for temporary files that a write or remove left
    // behind.
    QStringList strayFiles() {
        return QDir(QFileInfo(SecretStore::filePath()).absolutePath()).entryList({u"*.tmp-*"_s}, QDir::Files);
    }
};

TEST_F(SecretStoreTest, TestHomesUseTheOwnerOnlyFileBesideThePreferences) {
    EXPECT_EQ(SecretStore::backendForWrites(), SecretStore::Backend::file);
    EXPECT_EQ(QFileInfo(SecretStore::filePath()).absolutePath(), QFileInfo(AppPaths::settingsFile()).absolutePath());
    EXPECT_TRUE(SecretStore::filePath().startsWith(home.root()));
}

TEST_F(SecretStoreTest, WriteReadOverwriteAndRemoveKeepOtherKeys) {
    EXPECT_EQ(SecretStore::read(u"app.auth.token"_s), std::nullopt);
    SecretStore::write(u"app.auth.token"_s, u"tok-1"_s);
    // Quotes and non-ASCII characters must come back unchanged, also after the other key is
    // rewritten or removed.
    SecretStore::write(u"app.push.token"_s, u"push \"quoted\" 令牌"_s);
    EXPECT_EQ(SecretStore::read(u"app.auth.token"_s), u"tok-1"_s);
    SecretStore::write(u"app.auth.token"_s, u"tok-2"_s);
    EXPECT_EQ(SecretStore::read(u"app.auth.token"_s), u"tok-2"_s);
    EXPECT_EQ(SecretStore::read(u"app.push.token"_s), u"push \"quoted\" 令牌"_s);

    SecretStore::remove(u"app.auth.token"_s);
    EXPECT_EQ(SecretStore::read(u"app.auth.token"_s), std::nullopt);
    EXPECT_EQ(SecretStore::read(u"app.push.token"_s), u"push \"quoted\" 令牌"_s);
    SecretStore::remove(u"app.auth.token"_s);  // missing: no error
    SecretStore::remove(u"never.written"_s);
    EXPECT_FALSE(secretsText().contains("tok-2"));
    EXPECT_TRUE(strayFiles().isEmpty()) << strayFiles().join(u", "_s).toStdString();
}

TEST_F(SecretStoreTest, SecretsStayOutOfThePreferencesFileAndTheFileIsOwnerOnly) {
    SecretStore::write(u"app.auth.token"_s, u"very-secret-token-value"_s);
    EXPECT_FALSE(settingsText().contains("very-secret-token-value"));
    // The preferences only say where the key is kept.
    EXPECT_EQ(Prefs::getString(u"app.secret_backend.app.auth.token"_s), u"file"_s);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(SecretStore::filePath()).constData(), &st), 0);
    // The mask strips the file type bits from st_mode; 0600 leaves reading and writing to the
    // owner and nothing to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(secretsText().contains("very-secret-token-value"));

    SecretStore::remove(u"app.auth.token"_s);
    EXPECT_FALSE(Prefs::contains(u"app.secret_backend.app.auth.token"_s));
}

TEST_F(SecretStoreTest, AKeyIsReadFromTheBackendThatStoredItAfterARestart) {
    SecretStore::write(u"app.auth.token"_s, u"tok-file"_s);
    // Another process whose probe would pick the keyring for new writes still
    // finds the key where it was written. (Only the read happens, so no real
    // keyring is touched.)
    Prefs::reopen();
    SecretStore::pinBackendForTests(SecretStore::Backend::secretService);
    EXPECT_EQ(SecretStore::read(u"app.auth.token"_s), u"tok-file"_s);
    // Pinned back before the remove below, so that step works on the file.
    SecretStore::pinBackendForTests(SecretStore::Backend::file);

    // Without the note of its backend a key counts as not stored.
    Prefs::remove(u"app.secret_backend.app.auth.token"_s);
    EXPECT_EQ(SecretStore::read(u"app.auth.token"_s), std::nullopt);
    // ... and removing it still clears the file.
    SecretStore::remove(u"app.auth.token"_s);
    EXPECT_FALSE(secretsText().contains("tok-file"));
}

TEST_F(SecretStoreTest, AnUnreadableFileLosesItsKeysButLaterWritesWork) {
    SecretStore::write(u"a.key"_s, u"first"_s);
    {
        // The inner scope closes the file, so the broken text is on disk before the store reads
        // it.
        QFile f(SecretStore::filePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{not json");
    }
    EXPECT_EQ(SecretStore::read(u"a.key"_s), std::nullopt);
    // The unreadable content is no obstacle to a write: it starts over, and the key is readable
    // again.
    SecretStore::write(u"a.key"_s, u"second"_s);
    EXPECT_EQ(SecretStore::read(u"a.key"_s), u"second"_s);
}

TEST_F(SecretStoreTest, AWriteThatCannotReachTheDiskRaisesAndStoresNothing) {
    // The folder of the preferences file is taken by a plain file, so nothing
    // can be created there (root ignores permission bits; this it cannot).
    const QString blocker = home.root() + u"/blocked"_s;
    {
        QFile f(blocker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The secrets file lies beside the preferences, so moving the settings path moves both below
    // "blocked". That is a plain file, and no folder can be made under it.
    AppPaths::setSettingsFile(blocker + u"/settings.ini"_s);
    Prefs::reopen();
    EXPECT_THROW(SecretStore::write(u"app.auth.token"_s, u"tok"_s), SecretStoreError);
    // The value is not served from memory either: after the exception the key counts as never
    // stored.
    EXPECT_EQ(SecretStore::read(u"app.auth.token"_s), std::nullopt);
    // The path goes back to the temporary home before the fixture ends, and Prefs must reopen to
    // follow it.
    AppPaths::setSettingsFile(home.settingsFile());
    Prefs::reopen();
}

}  // namespace
