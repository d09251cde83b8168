// The cloud's network clients at the end of a process.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

using namespace Qt::Literals::StringLiterals;

namespace {

// A test program ends through the application object's destructor (the
// shipped program ends without one). The clients end before the application
// does: one deleted with the application's other children ends its network
// thread when there is no instance any more, and closing the TLS connections
// still cached there asks for it. Qt says so, as a warning, after the tests
// have passed.
TEST(CloudClientsTest, ATestProgramEndsWithoutAQtWarningAfterATlsRequest) {
    QProcess probe;
    endWithThisProcess(probe);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Every message of Qt's marked with its type.
    env.insert(u"QT_MESSAGE_PATTERN"_s, u"[QT-%{type}] %{if-category}%{category}: %{endif}%{message}"_s);
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QStringLiteral(RAVO_TLS_SIGN_IN_PROBE), {});
    ASSERT_TRUE(probe.waitForFinished(120'000));
    const QString output = QString::fromUtf8(probe.readAll());
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(probe.exitCode(), 0) << output.toStdString();
    const qsizetype passed = output.indexOf(u"[  PASSED  ] 1 test."_s);
    ASSERT_GE(passed, 0) << output.toStdString();
    EXPECT_FALSE(output.contains(u"QObject::connect"_s)) << output.toStdString();
    const QString end = output.mid(passed);
    for (const QString &type : {u"[QT-warning]"_s, u"[QT-critical]"_s, u"[QT-fatal]"_s})
        EXPECT_FALSE(end.contains(type)) << end.toStdString();
}

}  // namespace
