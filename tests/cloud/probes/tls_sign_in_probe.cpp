// A test program of one test, started by the cloud suite as a child: a
// sign-in over TLS to the cloud stand-in, after which the program ends as
// every test program does, through the test main's teardown with the
// client's connections still open. The suite reads what it printed.
#include "cloud/app_auth_api.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

TEST(TlsSignInProbe, SignsInOverTls) {
    TempHome home;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    cloudsim::SimUser user;
    user.phone = u"13800138000"_s;
    user.password = u"secret-1"_s;
    cloud.sim().addUser(user);
    const AppAuthResult signedIn = runTask(AppAuthApi::login(user.phone, user.password));
    EXPECT_TRUE(signedIn.ok) << signedIn.message.toStdString();
    EXPECT_EQ(cloud.sim().journal(u"/api/app/login"_s).size(), 1);
}

}  // namespace
