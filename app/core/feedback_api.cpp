#include "core/feedback_api.h"

QString FeedbackApi::appVersion;

QCoro::Task<> FeedbackApi::refresh() { co_return; }
