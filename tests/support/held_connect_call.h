#pragma once

// The first library connect call of one client id, held on its pool thread
// as a hanging name look-up or a busy machine would hold it, until the test
// lets it go; later calls of the id pass and are counted too.
//
// Installed as MqttLink's connect-call hook for the test's lifetime. A call
// may reach the hook after the test has ended (a pool thread that was slow to
// start), so the hook holds its state itself, and once the test has let go
// or ended, it returns at once.

#include "messaging/mqtt_link.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>

class HeldConnectCall {
public:
    explicit HeldConnectCall(const QString &clientId) : _state(std::make_shared<State>()) {
        MqttLink::setConnectCallHookForTests([state = _state, id = clientId.toUtf8()](const QByteArray &clientId) {
            if (clientId == id) state->enter();
        });
    }
    ~HeldConnectCall() {
        release();
        MqttLink::setConnectCallHookForTests({});
    }
    HeldConnectCall(const HeldConnectCall &) = delete;
    HeldConnectCall &operator=(const HeldConnectCall &) = delete;

    void release() { _state->release(); }
    // Calls of the id that reached the library's connect so far, the held one
    // included.
    int calls() const { return _state->count(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        int calls = 0;
        bool free = false;

        void enter() {
            std::unique_lock lock(mutex);
            if (++calls == 1) released.wait(lock, [this] { return free; });
        }
        void release() {
            {
                const std::lock_guard lock(mutex);
                free = true;
            }
            released.notify_all();
        }
        int count() {
            const std::lock_guard lock(mutex);
            return calls;
        }
    };
    std::shared_ptr<State> _state;
};
