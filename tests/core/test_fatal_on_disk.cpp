#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

// A process that dies right after an uncaught error must still leave the
// error, and what it printed before, in its log file.
TEST(FatalLineOnDisk, SurvivesTheProcessBeingKilled) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess probe;
    probe.start(QStringLiteral(RAVO_FATAL_PROBE), {home.path()});
    ASSERT_TRUE(probe.waitForFinished(60000));
    EXPECT_EQ(probe.exitStatus(), QProcess::CrashExit);

    const QStringList files = QDir(home.path() + QStringLiteral("/ravo_logs")).entryList({"applog_*.txt"}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile f(home.path() + QStringLiteral("/ravo_logs/") + files.first());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    const qsizetype before = text.indexOf(QStringLiteral("] [PROBE] before the failure\n"));
    const qsizetype fatal = text.indexOf(QStringLiteral("] [FATAL] probe task failed\n"));
    EXPECT_GE(before, 0) << text.toStdString();
    EXPECT_GT(fatal, before) << text.toStdString();
}
