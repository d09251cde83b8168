#pragma once

#include "home/home_page_state.h"

// The controller's doors for tests (it names them its friends): one
// definition each, as the suites that use them may share a compile unit.

// A session of a test's own behind a card.
struct HomeDeviceCardsAccess {
    static void putSession(HomePageState &s, const QString &cardId, AppMqttSession *session) {
        s._sessions.insert(cardId, session);
    }
    static AppMqttSession *takeSession(HomePageState &s, const QString &cardId) { return s._sessions.take(cardId); }
};

// The handler of a device's cloud messages and the session map.
struct HomeDeviceEventsAccess {
    static void handle(HomePageState &s, const QString &cardId, const AppDeviceCloudEvent &event) {
        s._handleCloudEvent(cardId, event);
    }
    static void putSession(HomePageState &s, const QString &cardId, AppMqttSession *session) {
        s._sessions.insert(cardId, session);
    }
};
