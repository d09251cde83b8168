#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

// The feedback service: the version it reports and the refresh that a
// "feedback_reply" message triggers.
class FeedbackApi final {
public:
    FeedbackApi() = delete;
    static QString appVersion;
    static QCoro::Task<> refresh();
};
