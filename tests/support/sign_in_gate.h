#pragma once

// For the test programs that make the root screen: the sign-in gate that the
// app library's start-up hands it, in force for every test of the program.

#include "entry/my_app.h"
#include "screens/signin/auth_gate.h"

#include <gtest/gtest.h>

namespace testsupport {
class SignInGateEnvironment : public ::testing::Environment {
public:
    void SetUp() override { MyApp::setSignInGate([] { return new AuthGate(); }); }
};
inline const auto *const kSignInGateEnvironment = ::testing::AddGlobalTestEnvironment(new SignInGateEnvironment);
}  // namespace testsupport
