#include "messaging/mqtt_link.h"

#include "core/app_clock.h"
#include "core/error_guard.h"
#include "messaging/mosquitto_library.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 kFirstRetryMs = 1'000;
constexpr qint64 kLongestRetryMs = 8'000;
constexpr int kMiscIntervalMs = 1'000;
// Bound on packets handled per readable event; more data simply makes the
// notifier fire again.
constexpr int kMaxReadsPerEvent = 64;

// Work for the end of the current thread, run on it while its event
// dispatcher still exists (QThread::finished); on the application's thread,
// when the application object goes.
class ThreadEnd {
public:
    static void add(std::function<void()> fn) {
        List &list = ofThisThread();
        if (!list.watched) watch(list);
        list.fns.push_back(std::move(fn));
    }

private:
    struct List {
        bool watched = false;
        std::vector<std::function<void()>> fns;
    };
    static List &ofThisThread() {
        thread_local List list;
        return list;
    }
    static void runOnThisThread() {
        for (auto &fn : std::exchange(ofThisThread().fns, {})) fn();
    }
    static void watch(List &list) {
        list.watched = true;
        QThread *thread = QThread::currentThread();
        const QCoreApplication *app = QCoreApplication::instance();
        if (app && thread == app->thread()) {
            qAddPostRoutine(&ThreadEnd::runOnThisThread);
            return;
        }
        // Emitted on the ending thread itself, before wait() on it returns.
        QObject::connect(thread, &QThread::finished, thread, &ThreadEnd::runOnThisThread, Qt::DirectConnection);
    }
};

// Set once the current thread has ended: what is posted to its objects runs
// no more. Shared with work that the thread hands to others.
std::shared_ptr<const std::atomic<bool>> thisThreadsEnd() {
    thread_local std::shared_ptr<std::atomic<bool>> ended;
    if (!ended) {
        ended = std::make_shared<std::atomic<bool>>(false);
        ThreadEnd::add([flag = ended] { flag->store(true); });
    }
    return ended;
}

// How long a cleanly closed connection is still read for the broker's last
// words (see LingeringSocket).
constexpr qint64 kLingerLimitMs = 2'000;

// A descriptor kept open after its link let go of the connection, counted
// in MqttLink::lingeringSockets() from the moment it is taken until closed.
class KeptSocket {
public:
    explicit KeptSocket(int fd) : _fd(fd) { ++s_open; }
    KeptSocket(KeptSocket &&other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    KeptSocket &operator=(KeptSocket &&) = delete;
    ~KeptSocket() { close(); }
    int fd() const { return _fd; }
    void close() {
        if (_fd < 0) return;
        ::close(std::exchange(_fd, -1));
        --s_open;
    }
    static int count() { return s_open.load(); }

private:
    int _fd;
    static inline std::atomic<int> s_open{0};
};

// The library closes its socket as soon as a DISCONNECT is written. A broker
// that lags behind may still have acknowledgements to write for what came
// before it (the PUBACK of a QoS 1 publication): a closed socket answers them
// with a reset, and the broker then drops the client as broken (mosquitto
// logs "disconnected due to out of memory") before it has read the
// DISCONNECT, and sends the will after all. So the connection is kept open on
// a duplicate of the socket and read, and what comes is discarded, until the
// broker closes it or kLingerLimitMs pass on the application clock.
//
// One lives on past its link, on the loop of the link's thread; whatever is
// left of them is closed when that thread ends (or, on the main thread, when
// the application object goes), so no descriptor is kept for ever. One that
// a link leaves behind as it goes, from a connect call back but not yet taken
// over, lives on the application's thread: the link's own may be ending.
class LingeringSocket final : public QObject {
public:
    // Takes over `fd`.
    static void start(int fd) { start(KeptSocket(fd)); }
    // From any thread: lingers on the application's thread; closed at once
    // when there is no application (any more) to keep it.
    static void startAtHome(KeptSocket socket) {
        auto kept = std::make_shared<KeptSocket>(std::move(socket));
        QCoreApplication *app = QCoreApplication::instance();
        if (!app) return;
        // Dropped with the application object if it never runs: `kept`
        // then closes the descriptor.
        QMetaObject::invokeMethod(app, [kept] { start(std::move(*kept)); }, Qt::QueuedConnection);
    }
    // Reads first what the brokers have sent already, so that connections
    // they closed are not counted even when the loop has not run since.
    static int countOnThisThread() {
        for (LingeringSocket *s : std::vector(onThisThread())) {
            pollfd ready{s->_socket.fd(), POLLIN, 0};
            if (::poll(&ready, 1, 0) > 0) s->onReadable();
        }
        return int(onThisThread().size());
    }
    static int count() { return KeptSocket::count(); }

    ~LingeringSocket() override { close(); }

private:
    explicit LingeringSocket(KeptSocket socket) : _socket(std::move(socket)) {
        _notifier = new QSocketNotifier(qintptr(_socket.fd()), QSocketNotifier::Read, this);
        QObject::connect(_notifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
        _limit = new ClockTimer(this);
        _limit->setSingleShot(true);
        QObject::connect(_limit, &ClockTimer::timeout, this, [this] { finish(); });
        _limit->start(kLingerLimitMs);
    }

    static void start(KeptSocket socket) {
        if (socket.fd() < 0) return;
        thread_local bool watched = false;
        if (!std::exchange(watched, true)) ThreadEnd::add(&LingeringSocket::closeAllOnThisThread);
        onThisThread().push_back(new LingeringSocket(std::move(socket)));
    }

    static std::vector<LingeringSocket *> &onThisThread() {
        thread_local std::vector<LingeringSocket *> sockets;
        return sockets;
    }

    static void closeAllOnThisThread() {
        for (LingeringSocket *s : std::exchange(onThisThread(), {})) delete s;
    }

    void onReadable() {
        char sink[4096];
        for (int i = 0; i < 16; ++i) {
            const ssize_t n = ::recv(_socket.fd(), sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            break;  // the broker closed the connection, or it broke
        }
        finish();
    }

    // May run inside the notifier's or the timer's own signal: close now,
    // delete later.
    void finish() {
        auto &list = onThisThread();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        close();
        deleteLater();
    }

    void close() {
        if (_socket.fd() < 0) return;
        _notifier->setEnabled(false);
        _limit->stop();
        _socket.close();
    }

    KeptSocket _socket;
    QSocketNotifier *_notifier = nullptr;
    ClockTimer *_limit = nullptr;
};

// Whether anything can have left: not before the TCP connect is through.
bool tcpConnected(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0;
}

// Whether the CONNECT of an attempt may have reached the broker: not before
// the TCP connect is through, nor while any of it still waits in the library
// (a connect in progress when the call returned; a TLS handshake, which
// holds it back). Once the claim on the client id is let go (see
// ClientIdCalls), one that has not left whole must never reach the broker,
// even later: a DISCONNECT behind it would flush it out, perhaps after a
// newer link's of the same id. The connection is closed quietly instead.
bool connectMayHaveLeft(const MosquittoApi &mq, mosquitto *m) {
    return tcpConnected(mq.socket(m)) && !mq.wantWrite(m);
}

// Writes what the library has queued, waiting briefly for room in the
// socket, until it is out or the library has closed the socket.
int flushQueued(const MosquittoApi &mq, mosquitto *m) {
    for (int i = 0; i < 20; ++i) {
        const int fd = mq.socket(m);
        if (fd < 0 || !mq.wantWrite(m)) return MOSQ_ERR_SUCCESS;
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, 25);
        const int rc = mq.loopWrite(m, 1);
        if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
    return MOSQ_ERR_SUCCESS;
}

// Queues a DISCONNECT behind whatever is queued (a CONNECT still waiting for
// its answer included: the broker reads them in order) and writes it out.
// The library closes its socket once the DISCONNECT is written; the
// connection itself lingers (see LingeringSocket) on this thread or, when
// `connection` is given, is kept open there for the caller. Returns the
// library's answer; `sent` tells whether the DISCONNECT is out.
int sendDisconnect(const MosquittoApi &mq, mosquitto *m, bool *sent, std::optional<KeptSocket> *connection = nullptr) {
    *sent = false;
    const int fd = mq.socket(m);
    if (fd < 0) return MOSQ_ERR_NO_CONN;
    const int spare = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    int rc = mq.disconnect(m);
    if (rc == MOSQ_ERR_SUCCESS) rc = flushQueued(mq, m);
    // A failed write closes the library's socket too; only a success with
    // the socket gone means the DISCONNECT left whole.
    *sent = rc == MOSQ_ERR_SUCCESS && mq.socket(m) < 0;
    if (spare >= 0) {
        if (!*sent)
            ::close(spare);
        else if (connection)
            connection->emplace(spare);
        else
            LingeringSocket::start(spare);
    }
    return rc;
}

// Reads and drops what the broker still sends on a connection we ended (by a
// DISCONNECT, or by shutting it for writing), as a LingeringSocket would, but
// blocking, on a thread without an event loop: until the broker closes the
// connection, which it does once it has read that end, or `limitMs` of real
// time pass. True when the broker closed it.
bool awaitBrokerClose(const KeptSocket &connection, qint64 limitMs) {
    const QDeadlineTimer deadline(limitMs);
    char sink[4096];
    for (;;) {
        const qint64 left = deadline.remainingTime();
        if (left == 0) return false;
        pollfd ready{connection.fd(), POLLIN, 0};
        const int n = ::poll(&ready, 1, int(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const ssize_t got = ::recv(connection.fd(), sink, sizeof sink, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) continue;
        return true;  // closed by the broker, or broken
    }
}

// Ends our side of the library's socket without a DISCONNECT packet; the
// library then sees a lost connection and closes it.
void closeLibrarySocket(const MosquittoApi &mq, mosquitto *m) {
    const int fd = mq.socket(m);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    mq.loopRead(m, 1);
    if (mq.socket(m) >= 0) mq.loopWrite(m, 1);
}

// Where the library's C callbacks land (their user data).
class CallbackSink {
public:
    virtual ~CallbackSink() = default;
    virtual void onConnect(int rc) = 0;
    virtual void onDisconnect(int rc) = 0;
    virtual void onMessage(const mosquitto_message *message) = 0;
    virtual void onLog(int level, const char *line) = 0;
};

// Stands in for the link while the library's connect call runs on a pool
// thread: only log lines can come then (a TLS error among them); they are
// kept and handed to the link on its own thread afterwards.
class DeferredSink final : public CallbackSink {
public:
    void onConnect(int) override {}
    void onDisconnect(int) override {}
    void onMessage(const mosquitto_message *) override {}
    void onLog(int level, const char *line) override {
        std::lock_guard lock(_mutex);
        _lines.emplace_back(level, QByteArray(line));
    }
    std::vector<std::pair<int, QByteArray>> take() {
        std::lock_guard lock(_mutex);
        return std::exchange(_lines, {});
    }

private:
    std::mutex _mutex;
    std::vector<std::pair<int, QByteArray>> _lines;
};

// The library object, shared with a connect call that may still run on a
// pool thread when the link goes away; whoever lets go last destroys it.
struct MosqHandle {
    // The library's functions as they were when the link was made: present
    // whenever `mosq` is.
    const MosquittoApi *api = nullptr;
    mosquitto *mosq = nullptr;
    DeferredSink deferred;
    ~MosqHandle() {
        if (!mosq) return;
        api->userDataSet(mosq, nullptr);
        api->destroy(mosq);  // closes the socket; sends nothing
    }
};

// Connect calls on the pool, per client id, in the whole process. A connect
// given up while its library call still waits for a pool thread can put its
// CONNECT on the wire after a newer link of the same id has been accepted; the
// broker then gives the id to the older connection and closes the newer one
// ("already connected, closing old connection"), just after it came up. So a
// link's call starts only once no other call for its id is out: the older one
// has then been taken over by its link, or ended: its DISCONNECT sent behind
// its CONNECT and the connection closed by the broker, or the connection
// closed before a whole CONNECT left.
//
// A claim is released by the pool task that made the call (ClientIdClaim),
// never by the link's thread, which may have ended or stalled by then.
class ClientIdCalls {
public:
    static bool claim(const QByteArray &id) {
        if (id.isEmpty()) return true;
        std::lock_guard lock(mutex());
        int &n = calls()[id];
        if (n > 0) return false;
        ++n;
        return true;
    }
    static void release(const QByteArray &id) {
        if (id.isEmpty()) return;
        std::lock_guard lock(mutex());
        auto it = calls().find(id);
        if (it != calls().end() && --it.value() <= 0) calls().erase(it);
    }
    static void setHook(std::function<void(const QByteArray &)> hook) {
        std::lock_guard lock(mutex());
        hookFn() = std::move(hook);
    }
    // Runs on the pool thread, before the library's call.
    static void runHook(const QByteArray &id) {
        std::function<void(const QByteArray &)> hook;
        {
            std::lock_guard lock(mutex());
            hook = hookFn();
        }
        if (hook) hook(id);
    }

private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static QHash<QByteArray, int> &calls() {
        static QHash<QByteArray, int> c;
        return c;
    }
    static std::function<void(const QByteArray &)> &hookFn() {
        static std::function<void(const QByteArray &)> h;
        return h;
    }
};

// A claim that ClientIdCalls::claim() granted, released once: explicitly, or
// when the pool task that holds it ends, however it ends.
class ClientIdClaim {
public:
    explicit ClientIdClaim(QByteArray id) : _id(std::move(id)) {}
    ~ClientIdClaim() { release(); }
    ClientIdClaim(const ClientIdClaim &) = delete;
    ClientIdClaim &operator=(const ClientIdClaim &) = delete;
    void release() {
        if (std::exchange(_held, false)) ClientIdCalls::release(_id);
    }

private:
    QByteArray _id;
    bool _held = true;
};

// How often a connect held back by an older call of its client id looks
// again (real time: the wait is for a thread of the pool, not for the broker).
constexpr int kClientIdPollMs = 20;

// No exception may unwind into the C library.
template <typename F>
void guarded(F &&fn) noexcept {
    try {
        fn();
    } catch (...) {
        try {
            ErrorGuard::report(std::current_exception());
        } catch (...) {
        }
    }
}

CallbackSink *sinkOf(void *obj) { return static_cast<CallbackSink *>(obj); }

extern "C" void linkOnConnect(mosquitto *, void *obj, int rc) {
    guarded([&] {
        if (obj) sinkOf(obj)->onConnect(rc);
    });
}
extern "C" void linkOnDisconnect(mosquitto *, void *obj, int rc) {
    const int savedErrno = errno;
    guarded([&] {
        errno = savedErrno;
        if (obj) sinkOf(obj)->onDisconnect(rc);
    });
}
extern "C" void linkOnMessage(mosquitto *, void *obj, const mosquitto_message *message) {
    guarded([&] {
        if (obj && message) sinkOf(obj)->onMessage(message);
    });
}
extern "C" void linkOnLog(mosquitto *, void *obj, int level, const char *line) {
    guarded([&] {
        if (obj && line) sinkOf(obj)->onLog(level, line);
    });
}

// One pending connectToBroker(): the outcome and the coroutine to resume.
// Resumption is always queued, never from inside a library callback or a
// timer that the resumed code might delete.
class ConnectWaiter final : public QObject {
public:
    std::optional<MqttConnectOutcome> outcome;

    void complete(MqttConnectOutcome result) {
        if (outcome) return;
        outcome = std::move(result);
        QMetaObject::invokeMethod(this, [this] { resume(); }, Qt::QueuedConnection);
    }

    struct Awaiter {
        ConnectWaiter *waiter;
        bool await_ready() const noexcept { return waiter->_resumed; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { waiter->_handle = handle; }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{this}; }

private:
    void resume() {
        if (_resumed) return;
        _resumed = true;
        // The coroutine may finish and delete this object: nothing after.
        if (auto handle = std::exchange(_handle, {})) handle.resume();
    }
    bool _resumed = false;
    std::coroutine_handle<> _handle;
};

struct ConnectCallResult {
    int rc = MOSQ_ERR_UNKNOWN;
    int err = 0;
    QString thrown;  // what the call threw instead of returning, if it did
};

// One library connect call on the pool, shared by its link and the pool task.
// The mutex orders the call's return against the link giving the attempt up
// or going away. The library object is the pool task's until the call has
// come back and been followed up, then the link's.
struct ConnectCall {
    std::mutex mutex;
    std::shared_ptr<MosqHandle> handle;
    QByteArray id;
    std::function<bool()> superseded;  // MqttLinkOptions::superseded
    std::shared_ptr<const std::atomic<bool>> threadEnded;  // of the link's thread

    // Kept up to date by the link while the call is out.
    MqttLink *link = nullptr;     // none once the link is gone
    bool givenUp = false;         // the attempt wants this connection no more
    bool owesDisconnect = false;  // a clean end was asked for

    ConnectCallResult result;
    bool returned = false;
    bool followedUp = false;  // the connection was ended for the link
};

QString libraryText(const MosquittoApi &mq, int rc, int err = 0) {
    const bool withErrno = err != 0 && err != EAGAIN && err != EWOULDBLOCK;
    // The library's own text for MOSQ_ERR_ERRNO reads errno, which is stale
    // by the time we get here.
    if (rc == MOSQ_ERR_ERRNO) return withErrno ? QString::fromLocal8Bit(std::strerror(err)) : u"socket error"_s;
    QString text = QString::fromUtf8(mq.strerror(rc));
    if (rc == MOSQ_ERR_CONN_LOST && withErrno) text += u" ("_s + QString::fromLocal8Bit(std::strerror(err)) + u")"_s;
    return text;
}

}  // namespace

class MqttLink::Impl final : public CallbackSink {
public:
    Impl(MqttLink *q) : q(q), opt(q->_options), idKey(q->_options.clientId.toUtf8()) {
        handle = std::make_shared<MosqHandle>();
        handle->api = MosquittoLibrary::api();
        misc = new QTimer(q);
        misc->setInterval(kMiscIntervalMs);
        QObject::connect(misc, &QTimer::timeout, q, [this] { onMisc(); });
        pingTimer = new ClockTimer(q);
        pingTimer->setSingleShot(true);
        QObject::connect(pingTimer, &ClockTimer::timeout, q, [this] { onPingUnanswered(); });
        attemptTimer = new ClockTimer(q);
        attemptTimer->setSingleShot(true);
        QObject::connect(attemptTimer, &ClockTimer::timeout, q, [this] { onAttemptTimeout(); });
        retryTimer = new ClockTimer(q);
        retryTimer->setSingleShot(true);
        QObject::connect(retryTimer, &ClockTimer::timeout, q, [this] { onRetryDue(); });
        setup();
    }

    ~Impl() override {
        events.clear();
        misc->stop();
        pingTimer->stop();
        attemptTimer->stop();
        retryTimer->stop();
        if (idWait) idWait->stop();
        dropNotifiers(true);
        if (waiter) waiter->complete(failure(MqttConnectResult::Failed, u"the link was closed"_s));
        if (call) letGoOfCall();
        // A connect call still running on a pool thread keeps its own
        // reference and its deferred sink; the library object goes with it.
        if (handle->mosq && !poolBusy) mq().userDataSet(handle->mosq, nullptr);
    }

    // ---- set-up ------------------------------------------------------------

    void setup() {
        if (!handle->api) {
            setupError = u"the MQTT client could not be created: "_s + MosquittoLibrary::error();
            return;
        }
        const QByteArray id = opt.clientId.toUtf8();
        mosquitto *m = mq().create(id.isEmpty() ? nullptr : id.constData(), opt.cleanSession,
                                   static_cast<CallbackSink *>(this));
        if (!m) {
            setupError = u"the MQTT client could not be created: "_s + libraryText(mq(), MOSQ_ERR_ERRNO, errno);
            return;
        }
        handle->mosq = m;
        mq().connectCallbackSet(m, linkOnConnect);
        mq().disconnectCallbackSet(m, linkOnDisconnect);
        mq().messageCallbackSet(m, linkOnMessage);
        mq().logCallbackSet(m, linkOnLog);
        int rc = mq().intOption(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
        if (rc == MOSQ_ERR_SUCCESS && !opt.username.isEmpty()) {
            const QByteArray user = opt.username.toUtf8();
            const QByteArray pass = opt.password.toUtf8();
            rc = mq().usernamePwSet(m, user.constData(), opt.password.isEmpty() ? nullptr : pass.constData());
        }
        if (rc == MOSQ_ERR_SUCCESS && opt.will) {
            const QByteArray topic = opt.will->topic.toUtf8();
            rc = mq().willSet(m, topic.constData(), int(opt.will->payload.size()), opt.will->payload.constData(),
                              opt.will->qos, opt.will->retain);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            setupError = u"the MQTT client refused its settings: "_s + libraryText(mq(), rc);
            return;
        }
        if (opt.tls) {
            if (opt.caBundlePath.isEmpty()) {
                rc = mq().intOption(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            } else {
                const QByteArray ca = opt.caBundlePath.toLocal8Bit();
                rc = mq().tlsSet(m, ca.constData(), nullptr, nullptr, nullptr, nullptr);
            }
            // Peer verification on, host name checked against the certificate.
            if (rc == MOSQ_ERR_SUCCESS) rc = mq().tlsOptsSet(m, 1, nullptr, nullptr);
            if (rc == MOSQ_ERR_SUCCESS) rc = mq().tlsInsecureSet(m, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                setupError = u"TLS set-up failed (CA bundle "_s + opt.caBundlePath + u"): "_s + libraryText(mq(), rc);
                return;
            }
        }
    }

    mosquitto *mosq() const { return handle->mosq; }
    const MosquittoApi &mq() const { return *handle->api; }

    // ---- attempts ----------------------------------------------------------

    static MqttConnectOutcome failure(MqttConnectResult result, QString error, int returnCode = -1) {
        MqttConnectOutcome out;
        out.result = result;
        out.error = std::move(error);
        out.returnCode = returnCode;
        return out;
    }

    void startAttempt(bool reconnect) {
        retryTimer->stop();
        attemptActive = true;
        attemptIsReconnect = reconnect;
        attemptStartMono = AppClock::monotonicMs();
        tlsError.clear();
        established = false;
        tlsWriteGate = false;
        pendingOrigin.clear();
        pendingByUs = false;
        state = reconnect ? MqttLinkState::Reconnecting : MqttLinkState::Connecting;
        attemptTimer->start(opt.connectTimeoutMs);
        if (poolBusy) {
            // The previous call still owns the library object; start when it
            // comes back.
            startWhenPoolDone = true;
            return;
        }
        launchConnectCall();
    }

    void launchConnectCall() {
        startWhenPoolDone = false;
        dropNotifiers(false);
        socketLive = false;
        if (superseded()) {
            finishAttempt(failure(MqttConnectResult::Failed, u"the link was superseded"_s));
            return;
        }
        if (!ClientIdCalls::claim(idKey)) {
            waitForClientId();
            return;
        }
        if (idWait) idWait->stop();
        poolBusy = true;
        auto c = std::make_shared<ConnectCall>();
        c->handle = handle;
        c->id = idKey;
        c->superseded = opt.superseded;
        c->threadEnded = thisThreadsEnd();
        c->link = q;
        call = c;
        callCounted.emplace();
        mq().userDataSet(mosq(), static_cast<CallbackSink *>(&handle->deferred));
        // Once the library has the broker's address, later tries reconnect.
        startConnectCall(std::move(c), connectCallSucceeded, opt.host.toUtf8(), opt.port, opt.keepAliveSeconds);
    }

    // The attempt's own limits go on meanwhile (attemptTimer).
    void waitForClientId() {
        if (!idWait) {
            idWait = new QTimer(q);
            idWait->setInterval(kClientIdPollMs);
            QObject::connect(idWait, &QTimer::timeout, q, [this] {
                if (!attemptActive || poolBusy) {
                    idWait->stop();
                    return;
                }
                launchConnectCall();
                settle();
            });
        }
        if (!idWait->isActive()) idWait->start();
    }

    // Connect calls of links on this thread that the links have not seen
    // back from the pool. Shared, so that a link destroyed elsewhere after
    // its thread ended counts down where it counted up.
    static const std::shared_ptr<std::atomic<int>> &callsOfThisThread() {
        thread_local const auto calls = std::make_shared<std::atomic<int>>(0);
        return calls;
    }
    static int connectCallsHere() { return callsOfThisThread()->load(); }
    struct ConnectCallCount {
        ConnectCallCount() : calls(callsOfThisThread()) { ++*calls; }
        ~ConnectCallCount() { --*calls; }
        ConnectCallCount(const ConnectCallCount &) = delete;
        ConnectCallCount &operator=(const ConnectCallCount &) = delete;
        const std::shared_ptr<std::atomic<int>> calls;
    };

    bool superseded() const { return opt.superseded && opt.superseded(); }

    // The library's connect resolves the host name and may block on it, so
    // it runs on a pool thread; nothing else touches the library object
    // meanwhile. The task holds the claim on the client id until the call is
    // back and, where nobody can take the connection over, has ended it.
    static void startConnectCall(std::shared_ptr<ConnectCall> c, bool useReconnect, QByteArray host, int port,
                                 int keepAlive) {
        auto claim = std::make_shared<ClientIdClaim>(c->id);
        QThreadPool::globalInstance()->start([c, claim, useReconnect, host, port, keepAlive] {
            ConnectCallResult r;
            try {
                ClientIdCalls::runHook(c->id);
                errno = 0;
                r.rc = useReconnect ? c->handle->api->reconnectAsync(c->handle->mosq)
                                    : c->handle->api->connectAsync(c->handle->mosq, host.constData(), port, keepAlive);
                r.err = errno;
            } catch (...) {
                r.rc = MOSQ_ERR_UNKNOWN;
                r.thrown = u"the connect call failed: "_s + errorMessage(std::current_exception());
            }
            guarded([&] { connectCallReturned(c, r, *claim); });
            claim->release();
        });
    }

    // On the pool thread, as the call returns. The link takes the connection
    // over only while it still wants it and its thread runs. Otherwise, the
    // link being gone, given up, superseded or its thread over, the pool
    // thread ends the connection itself, at once.
    static void connectCallReturned(const std::shared_ptr<ConnectCall> &c, const ConnectCallResult &r,
                                    ClientIdClaim &claim) {
        bool alone = false;
        bool owesDisconnect = false;
        {
            std::lock_guard lock(c->mutex);
            c->result = r;
            c->returned = true;
            const bool stale = c->superseded && c->superseded();
            alone = !c->link || c->givenUp || c->threadEnded->load() || stale;
            owesDisconnect = c->owesDisconnect || stale;
            c->followedUp = alone;
        }
        // Outside the lock, which the link's thread may be waiting for; the
        // link touches the library object only once told the call is back.
        if (alone) endConnection(*c, owesDisconnect, true);
        // Its CONNECT is ended or the link's own now: a newer link of the id
        // may start.
        claim.release();
        // Posted under the lock that the link's destructor takes: the link
        // is alive, and the call is dropped with it should it go first.
        std::lock_guard lock(c->mutex);
        if (c->link && !c->threadEnded->load()) {
            QMetaObject::invokeMethod(
                c->link, [link = c->link, c] { guarded([&] { link->_impl->connectCallBack(c); }); },
                Qt::QueuedConnection);
        }
    }

    // Ends a returned call's connection for a link that cannot: after a
    // clean end was asked for, or once superseded, a CONNECT that may have
    // reached the broker is followed by a DISCONNECT, or the broker would
    // accept it, find the connection closed and send the will; otherwise the
    // connection is closed.
    //
    // On the pool thread, with the claim on the client id still held, it
    // also waits until the broker has closed the connection (our side of it
    // is shut for writing first when no DISCONNECT is owed): the broker reads
    // one packet of a connection at a time, in turn with its other
    // connections' (mosquitto 2.0), so a newer link's CONNECT written after
    // the older connection's end could still be read before that end. It
    // would then take the id over from the older connection, and the broker
    // would send that one's will. Elsewhere (a link going away with its call
    // back but not yet taken over, the claim long released) the connection
    // lingers on the application's thread.
    static void endConnection(const ConnectCall &c, bool owesDisconnect, bool onPool) {
        const MosquittoApi &mq = *c.handle->api;
        mosquitto *m = c.handle->mosq;
        std::optional<KeptSocket> connection;
        // Under the claim a CONNECT still queued may go out, and does so
        // before a DISCONNECT: nothing newer of the id can be ahead of it.
        const bool connected = c.result.rc == MOSQ_ERR_SUCCESS && tcpConnected(mq.socket(m));
        const bool left = connected && !mq.wantWrite(m);
        if (owesDisconnect && (left || (connected && onPool))) {
            bool sent = false;
            sendDisconnect(mq, m, &sent, &connection);
        } else if (left && onPool) {
            const int spare = ::fcntl(mq.socket(m), F_DUPFD_CLOEXEC, 0);
            if (spare >= 0) {
                connection.emplace(spare);
                ::shutdown(spare, SHUT_WR);
            }
        }
        if (connection && onPool)
            awaitBrokerClose(*connection, kLingerLimitMs);
        else if (connection)
            LingeringSocket::startAtHome(std::move(*connection));
        closeLibrarySocket(mq, m);
    }

    // Tells the call out what this link wants of its connection now.
    void updateCall() {
        if (!call) return;
        std::lock_guard lock(call->mutex);
        call->givenUp = !attemptActive || startWhenPoolDone;
        call->owesDisconnect = closing && !startWhenPoolDone;
    }

    // The link goes: a call that is still out, or back but not yet taken
    // over, is ended without it.
    void letGoOfCall() {
        bool mine = false;
        {
            std::lock_guard lock(call->mutex);
            call->link = nullptr;
            call->givenUp = true;
            call->owesDisconnect = closing;
            mine = call->returned && !call->followedUp;
            if (mine) call->followedUp = true;
        }
        if (mine) endConnection(*call, closing || superseded(), false);
    }

    // On the link's thread, once the pool task is done with the call.
    void connectCallBack(const std::shared_ptr<ConnectCall> &c) {
        if (c != call) return;
        ConnectCallResult result;
        bool followedUp = false;
        {
            std::lock_guard lock(c->mutex);
            result = c->result;
            followedUp = c->followedUp;
            c->link = nullptr;
        }
        call.reset();
        callCounted.reset();
        connectCallDone(result, followedUp);
    }

    void connectCallDone(const ConnectCallResult &result, bool followedUp) {
        poolBusy = false;
        mq().userDataSet(mosq(), static_cast<CallbackSink *>(this));
        for (const auto &[level, line] : handle->deferred.take()) onLog(level, line.constData());
        if (followedUp || !attemptActive || startWhenPoolDone || superseded()) {
            // Given up (time limit, disconnect, abort) or superseded while the
            // call ran. The pool task has ended the connection unless the
            // link still wanted it when the call came back.
            if (!followedUp && (closing || superseded()) && !startWhenPoolDone && result.rc == MOSQ_ERR_SUCCESS) {
                socketLive = true;
                endAttemptCleanly();
            }
            closeQuietly();
            if (attemptActive && !startWhenPoolDone)
                finishAttempt(failure(MqttConnectResult::Failed, u"the link was superseded"_s));
            else if (attemptActive)
                launchConnectCall();
            settle();
            return;
        }
        if (result.rc == MOSQ_ERR_SUCCESS) connectCallSucceeded = true;
        if (result.rc != MOSQ_ERR_SUCCESS) {
            finishAttempt(connectCallFailure(result));
            settle();
            return;
        }
        if (mq().socket(mosq()) < 0) {
            finishAttempt(failure(MqttConnectResult::SocketFailure, u"no socket after connect"_s));
            settle();
            return;
        }
        socketLive = true;
        settle();
    }

    MqttConnectOutcome connectCallFailure(const ConnectCallResult &r) const {
        if (!r.thrown.isEmpty()) return failure(MqttConnectResult::Failed, r.thrown);
        switch (r.rc) {
        case MOSQ_ERR_TLS:
        case MOSQ_ERR_TLS_HANDSHAKE:
            return failure(MqttConnectResult::TlsFailure, tlsError.isEmpty() ? libraryText(mq(), r.rc) : tlsError);
        case MOSQ_ERR_ERRNO:
        case MOSQ_ERR_EAI:
        case MOSQ_ERR_LOOKUP:
        case MOSQ_ERR_NO_CONN:
        case MOSQ_ERR_CONN_LOST:
            return failure(MqttConnectResult::SocketFailure, libraryText(mq(), r.rc, r.err));
        default:
            return failure(MqttConnectResult::Failed, libraryText(mq(), r.rc, r.err));
        }
    }

    void finishAttempt(MqttConnectOutcome out) {
        if (!attemptActive) return;
        attemptActive = false;
        attemptTimer->stop();
        out.elapsedMs = AppClock::monotonicMs() - attemptStartMono;
        const bool accepted = out.result == MqttConnectResult::Accepted;
        if (waiter) {
            waiter->complete(out);
            waiter = nullptr;
        }
        if (accepted) return;
        // The attempt is over: whatever socket it made goes.
        needClose = true;
        if (attemptIsReconnect && opt.autoReconnect && !closing && !superseded()) {
            state = MqttLinkState::Reconnecting;
            scheduleRetry();
        } else {
            state = MqttLinkState::Disconnected;
        }
    }

    void scheduleRetry() {
        retryTimer->start(retryDelayMs);
        retryDelayMs = std::min(retryDelayMs * 2, kLongestRetryMs);
    }

    void onRetryDue() {
        if (closing || state != MqttLinkState::Reconnecting || attemptActive) return;
        startAttempt(true);
        settle();
    }

    void onAttemptTimeout() {
        if (!attemptActive) return;
        finishAttempt(failure(MqttConnectResult::TimedOut,
                              u"no answer from the broker within %1 ms"_s.arg(opt.connectTimeoutMs)));
        settle();
    }

    // ---- socket ------------------------------------------------------------

    void attachNotifiers(int fd) {
        readNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, q);
        QObject::connect(readNotifier, &QSocketNotifier::activated, q, [this] { onReadable(); });
        writeNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, q);
        writeNotifier->setEnabled(false);
        QObject::connect(writeNotifier, &QSocketNotifier::activated, q, [this] { onWritable(); });
        misc->start();
    }

    // The notifiers may be the ones whose signal is running: disable now,
    // delete later (unless the whole link is going).
    void dropNotifiers(bool now) {
        for (QSocketNotifier **n : {&readNotifier, &writeNotifier}) {
            if (!*n) continue;
            (*n)->setEnabled(false);
            QObject::disconnect(*n, nullptr, q, nullptr);
            if (now)
                delete *n;
            else
                (*n)->deleteLater();
            *n = nullptr;
        }
        misc->stop();
    }

    // After every step of the library: follow its socket and its wish to
    // write.
    void syncSocket() {
        if (poolBusy || !mosq()) return;
        const int fd = mq().socket(mosq());
        if (!socketLive || fd < 0) {
            dropNotifiers(false);
            return;
        }
        if (!readNotifier) attachNotifiers(fd);
        bool wantWrite = mq().wantWrite(mosq());
        // During the TLS handshake the library keeps asking to write after
        // the TCP connect is through; the handshake itself moves on reads
        // (each readable step also flushes), so only the first writable
        // event is needed.
        if (opt.tls && !established && tlsWriteGate) wantWrite = false;
        writeNotifier->setEnabled(wantWrite);
    }

    void settle() {
        if (needClose) closeQuietly();
        syncSocket();
        updateCall();
        drain();
    }

    // Before the CONNACK: a failed TCP connect shows as a pending socket
    // error. The library's TLS step would take it for a handshake still under
    // way and the notifiers would spin until the time limit.
    bool failedBeforeConnack() {
        if (established) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(mq().socket(mosq()), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) return false;
        // A reset after the TCP connect went through ends the handshake.
        if (opt.tls && (err == ECONNRESET || err == EPIPE) && tlsError.isEmpty())
            tlsError = u"TLS handshake failed: "_s + QString::fromLocal8Bit(std::strerror(err));
        linkEnded(MOSQ_ERR_ERRNO, err);
        needClose = true;
        settle();
        return true;
    }

    void onReadable() {
        if (!socketLive || poolBusy || failedBeforeConnack()) return;
        stepDone(readStep());
    }

    int readStep() {
        int rc = MOSQ_ERR_SUCCESS;
        for (int i = 0; i < kMaxReadsPerEvent; ++i) {
            const int before = packetsSeen;
            errno = 0;  // tells an orderly close from a reset afterwards
            rc = mq().loopRead(mosq(), 1);
            // TLS may hold decrypted packets the socket no longer signals:
            // read on while packets keep coming.
            if (rc != MOSQ_ERR_SUCCESS || mq().socket(mosq()) < 0 || packetsSeen == before) break;
        }
        if (rc == MOSQ_ERR_SUCCESS && opt.tls && !established && mq().socket(mosq()) >= 0
            && mq().wantWrite(mosq()))
            rc = mq().loopWrite(mosq(), 1);
        return rc;
    }

    void onWritable() {
        if (!socketLive || poolBusy || failedBeforeConnack()) return;
        int rc = MOSQ_ERR_SUCCESS;
        if (opt.tls && !established) {
            // The TCP connect is through: let the handshake go on.
            tlsWriteGate = true;
            rc = mq().loopRead(mosq(), 1);
        }
        if (rc == MOSQ_ERR_SUCCESS && mq().socket(mosq()) >= 0) rc = mq().loopWrite(mosq(), 1);
        stepDone(rc);
    }

    void onMisc() {
        // Before the CONNACK the library's only rule here would end the
        // attempt after a keep-alive interval of real time; the attempt's
        // limits are ours, on the application clock.
        if (!socketLive || poolBusy || !established) return;
        // Keep-alive: sends PINGREQ when due (written at once; a rest goes
        // through the write notifier), or closes a link whose broker fell
        // silent by the library's own rule.
        stepDone(mq().loopMisc(mosq()));
    }

    // The library reports most failures through its disconnect callback;
    // this catches the ones it only returns.
    void stepResult(int rc) {
        if (rc != MOSQ_ERR_SUCCESS && socketLive && rc != MOSQ_ERR_NO_CONN) {
            linkEnded(rc, errno);
            needClose = true;
        } else if (rc == MOSQ_ERR_NO_CONN && socketLive) {
            linkEnded(MOSQ_ERR_CONN_LOST, 0);
        }
    }

    // Ends every entry point: a slot run by settle() may delete the link, so
    // nothing touches it afterwards.
    void stepDone(int rc) {
        stepResult(rc);
        settle();
    }

    // A clean end must reach the broker whole, or the broker sends the will.
    // Whatever the socket did not take at once (a frame published just
    // before, a TLS record) is written with it, waiting briefly for room.
    void endLinkCleanly() {
        if (!established || !socketLive || poolBusy) return;
        bool sent = false;
        const int rc = sendDisconnect(mq(), mosq(), &sent);
        // A rest that did not fit goes out through the write notifier.
        if (rc != MOSQ_ERR_SUCCESS) stepResult(rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_CONN_LOST : rc);
    }

    // A connect given up by the caller: once its CONNECT may have reached the
    // broker, a DISCONNECT follows it (the broker reads both in order), or the
    // broker would accept the CONNECT, find the connection closed and send
    // the will. Before that (connectMayHaveLeft) closing quietly is clean.
    void endAttemptCleanly() {
        if (established || !socketLive || poolBusy || !connectMayHaveLeft(mq(), mosq())) return;
        bool sent = false;
        sendDisconnect(mq(), mosq(), &sent);
        if (sent) socketLive = false;
        needClose = true;
    }

    // Ends our side of the socket without a DISCONNECT packet; the library
    // then sees a lost connection and closes it.
    void closeQuietly() {
        needClose = false;
        if (poolBusy || !mosq()) return;
        socketLive = false;
        dropNotifiers(false);
        closeLibrarySocket(mq(), mosq());
    }

    // Cuts an established link as a lost network would: the broker sends the
    // will. The library learns of it through its next read, made at once.
    void cutLink(const QString &origin, bool byUs, const QString &reason) {
        if (!socketLive || poolBusy) return;
        pendingOrigin = origin;
        pendingByUs = byUs;
        pendingReason = reason;
        const int fd = mq().socket(mosq());
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        stepResult(readStep());
        if (socketLive) {
            linkEnded(MOSQ_ERR_CONN_LOST, 0);
            needClose = true;
        }
        settle();
    }

    void onPingUnanswered() {
        if (!established || !socketLive) return;
        if (lastPongAt && lastPingSentAt && *lastPongAt >= *lastPingSentAt) return;
        cutLink(u"keepalive"_s, false,
                u"no answer to a keep-alive ping within %1 ms"_s.arg(opt.pingAnswerLimitMs));
    }

    // The socket is gone (library callback or a failed step).
    void linkEnded(int rc, int err) {
        if (!socketLive) return;
        if (err == EAGAIN || err == EWOULDBLOCK) err = 0;  // left over from an earlier read
        socketLive = false;
        dropNotifiers(false);
        pingTimer->stop();
        if (attemptActive) {
            if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE || !tlsError.isEmpty()) {
                finishAttempt(
                    failure(MqttConnectResult::TlsFailure, tlsError.isEmpty() ? libraryText(mq(), rc) : tlsError));
            } else if (rc == MOSQ_ERR_KEEPALIVE) {
                finishAttempt(failure(MqttConnectResult::TimedOut, u"no answer from the broker"_s));
            } else if (!pendingReason.isEmpty()) {
                finishAttempt(failure(MqttConnectResult::SocketFailure, pendingReason));
            } else {
                const QString why = u"connection closed before the broker answered: "_s + libraryText(mq(), rc, err);
                finishAttempt(failure(MqttConnectResult::SocketFailure, why));
            }
            return;
        }
        if (!established) return;
        established = false;
        MqttDrop drop;
        drop.returnCode = rc;
        if (closing) {
            drop.byUs = true;
            drop.origin = u"client"_s;
            drop.reason = u"disconnected"_s;
        } else if (!pendingOrigin.isEmpty()) {
            drop.byUs = pendingByUs;
            drop.origin = pendingOrigin;
            drop.reason = pendingReason;
        } else {
            // An orderly close (end of stream, no error) came from the
            // broker's side; a reset or any other socket error is the network.
            drop.origin = rc == MOSQ_ERR_KEEPALIVE                  ? u"keepalive"_s
                          : rc == MOSQ_ERR_CONN_LOST && err == 0 ? u"server"_s
                                                                  : u"network"_s;
            drop.reason = libraryText(mq(), rc, err);
        }
        pendingOrigin.clear();
        pendingReason.clear();
        pendingByUs = false;
        post([q = q, drop] { emit q->dropped(drop); });
        if (opt.autoReconnect && !closing) {
            state = MqttLinkState::Reconnecting;
            retryDelayMs = kFirstRetryMs;
            post([q = q] { emit q->reconnecting(); });
            scheduleRetry();
        } else {
            state = MqttLinkState::Disconnected;
        }
    }

    // ---- library callbacks (bookkeeping only; signals after the step) -----

    void onConnect(int rc) override {
        returnCode = rc;
        if (!attemptActive) return;
        if (rc != 0) {
            // The library closes the socket itself after a refusal.
            finishAttempt(failure(MqttConnectResult::Refused, u"broker refused: "_s + connackName(rc), rc));
            return;
        }
        established = true;
        state = MqttLinkState::Connected;
        retryDelayMs = kFirstRetryMs;
        for (const auto &[topic, qos] : subscriptions) {
            const QByteArray t = topic.toUtf8();
            mq().subscribe(mosq(), nullptr, t.constData(), qos);
        }
        const bool wasReconnect = attemptIsReconnect;
        MqttConnectOutcome out;
        out.result = MqttConnectResult::Accepted;
        out.returnCode = 0;
        finishAttempt(out);
        if (wasReconnect) post([q = q] { emit q->reconnected(); });
    }

    void onDisconnect(int rc) override { linkEnded(rc, errno); }

    void onMessage(const mosquitto_message *m) override {
        const QString topic = QString::fromUtf8(m->topic ? m->topic : "");
        const QByteArray payload(static_cast<const char *>(m->payload), m->payload ? m->payloadlen : 0);
        const bool retained = m->retain;
        const int qos = m->qos;
        post([q = q, topic, payload, retained, qos] { emit q->messageReceived(topic, payload, retained, qos); });
    }

    void onLog(int level, const char *line) override {
        Q_UNUSED(level);
        const QByteArray text(line);
        if (text.contains(" received ")) ++packetsSeen;
        if (text.endsWith("sending PINGREQ")) {
            lastPingSentAt = AppClock::nowMs();
            if (established) pingTimer->start(opt.pingAnswerLimitMs);
        } else if (text.endsWith("received PINGRESP")) {
            lastPongAt = AppClock::nowMs();
            pingTimer->stop();
            post([q = q] { emit q->pongReceived(); });
        } else if (text.startsWith("OpenSSL Error") && attemptActive && tlsError.isEmpty()) {
            tlsError = QString::fromUtf8(text);
        }
    }

    // ---- signals -----------------------------------------------------------

    void post(std::function<void()> fn) { events.push_back(std::move(fn)); }

    // Emits what the last library step produced, in order. A slot may end
    // the link; stop touching it then.
    void drain() {
        QPointer<MqttLink> alive(q);
        while (alive && !events.empty()) {
            auto fn = std::move(events.front());
            events.pop_front();
            fn();
        }
    }

    MqttLink *q;
    const MqttLinkOptions &opt;
    const QByteArray idKey;  // the client id; empty: the library makes one up
    std::shared_ptr<MosqHandle> handle;
    QString setupError;

    MqttLinkState state = MqttLinkState::Disconnected;
    int returnCode = -1;

    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
    QTimer *misc = nullptr;
    ClockTimer *pingTimer = nullptr;
    ClockTimer *attemptTimer = nullptr;
    ClockTimer *retryTimer = nullptr;
    QTimer *idWait = nullptr;  // made when a connect first waits for its client id

    bool socketLive = false;   // a socket of the current attempt or link is watched
    bool established = false;  // CONNACK 0 on the current socket
    bool poolBusy = false;     // a connect call runs on a pool thread
    std::shared_ptr<ConnectCall> call;  // that call
    std::optional<ConnectCallCount> callCounted;
    bool startWhenPoolDone = false;
    bool needClose = false;
    bool closing = false;  // disconnectFromBroker() called, no reconnect
    bool connectCallSucceeded = false;
    bool tlsWriteGate = false;

    bool attemptActive = false;
    bool attemptIsReconnect = false;
    qint64 attemptStartMono = 0;
    QString tlsError;
    QPointer<ConnectWaiter> waiter;

    QString pendingOrigin;
    QString pendingReason;
    bool pendingByUs = false;

    qint64 retryDelayMs = kFirstRetryMs;
    std::vector<std::pair<QString, int>> subscriptions;
    std::optional<qint64> lastPingSentAt;
    std::optional<qint64> lastPongAt;
    int packetsSeen = 0;
    std::deque<std::function<void()>> events;
};

MqttLink::MqttLink(MqttLinkOptions options, QObject *parent) : QObject(parent), _options(std::move(options)) {
    static const int dropType = qRegisterMetaType<MqttDrop>();
    Q_UNUSED(dropType);
    _impl = std::make_unique<Impl>(this);
}

MqttLink::~MqttLink() { _impl.reset(); }

MqttLinkState MqttLink::state() const { return _impl->state; }

QString MqttLink::stateName() const {
    switch (_impl->state) {
    case MqttLinkState::Disconnected: return u"disconnected"_s;
    case MqttLinkState::Connecting: return u"connecting"_s;
    case MqttLinkState::Connected: return u"connected"_s;
    case MqttLinkState::Reconnecting: return u"reconnecting"_s;
    }
    return u"disconnected"_s;
}

int MqttLink::returnCode() const { return _impl->returnCode; }

QCoro::Task<MqttConnectOutcome> MqttLink::connectToBroker(qint64 timeLimitMs) {
    const qint64 started = AppClock::monotonicMs();
    Impl &d = *_impl;
    if (!d.setupError.isEmpty()) {
        auto out = Impl::failure(MqttConnectResult::Failed, d.setupError);
        co_return out;
    }
    if (d.state == MqttLinkState::Connected) {
        MqttConnectOutcome out;
        out.result = MqttConnectResult::Accepted;
        out.returnCode = 0;
        co_return out;
    }
    if (d.attemptActive || d.waiter) {
        co_return Impl::failure(MqttConnectResult::Failed, u"a connect is already running"_s);
    }
    d.closing = false;
    auto waiter = std::make_unique<ConnectWaiter>();
    d.waiter = waiter.get();
    // While an automatic reconnect waits for its next try, this connect is
    // that try.
    d.startAttempt(d.state == MqttLinkState::Reconnecting);
    ClockTimer::singleShot(timeLimitMs, waiter.get(), [w = waiter.get(), timeLimitMs] {
        w->complete(Impl::failure(MqttConnectResult::TimedOut,
                                  u"no answer from the broker within %1 ms"_s.arg(timeLimitMs)));
    });
    QPointer<MqttLink> self(this);
    d.settle();
    co_await *waiter;
    MqttConnectOutcome out = *waiter->outcome;
    out.elapsedMs = AppClock::monotonicMs() - started;
    if (self && _impl->waiter == waiter.get()) _impl->waiter = nullptr;
    co_return out;
}

bool MqttLink::publish(const QString &topic, const QByteArray &payload, int qos, bool retain, QString *error) {
    Impl &d = *_impl;
    auto fail = [error](const QString &why) {
        if (error) *error = why;
        return false;
    };
    if (d.state != MqttLinkState::Connected || !d.socketLive) return fail(u"not connected"_s);
    if (qos < 0 || qos > 1) return fail(u"unsupported QoS %1"_s.arg(qos));
    const QByteArray t = topic.toUtf8();
    const int rc =
        d.mq().publish(d.mosq(), nullptr, t.constData(), int(payload.size()), payload.constData(), qos, retain);
    const int err = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
        d.settle();
        return true;
    }
    // Set the answer before settle() runs slots that may end the link.
    fail(libraryText(d.mq(), rc, err));
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) d.stepDone(rc);
    return false;
}

bool MqttLink::subscribe(const QString &topic, int qos, QString *error) {
    Impl &d = *_impl;
    auto fail = [error](const QString &why) {
        if (error) *error = why;
        return false;
    };
    const bool known = std::any_of(d.subscriptions.begin(), d.subscriptions.end(),
                                   [&](const auto &s) { return s.first == topic; });
    if (d.state != MqttLinkState::Connected || !d.socketLive) return fail(u"not connected"_s);
    if (known) return true;
    if (qos < 0 || qos > 1) return fail(u"unsupported QoS %1"_s.arg(qos));
    const QByteArray t = topic.toUtf8();
    const int rc = d.mq().subscribe(d.mosq(), nullptr, t.constData(), qos);
    const int err = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
        d.subscriptions.emplace_back(topic, qos);
        d.settle();
        return true;
    }
    // Set the answer before settle() runs slots that may end the link.
    fail(libraryText(d.mq(), rc, err));
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) d.stepDone(rc);
    return false;
}

QStringList MqttLink::subscriptions() const {
    QStringList out;
    for (const auto &s : _impl->subscriptions) out << s.first;
    return out;
}

void MqttLink::disconnectFromBroker() {
    Impl &d = *_impl;
    d.closing = true;
    d.retryTimer->stop();
    d.pingTimer->stop();
    if (d.attemptActive) {
        d.finishAttempt(Impl::failure(MqttConnectResult::Failed, u"disconnected by the caller"_s));
        d.endAttemptCleanly();
    }
    d.state = MqttLinkState::Disconnected;
    // Written at once as a rule; the library then closes the socket and
    // reports the end through its disconnect callback.
    d.endLinkCleanly();
    d.settle();
}

void MqttLink::abort() {
    Impl &d = *_impl;
    if (d.established && d.socketLive) {
        d.cutLink(u"client"_s, true, u"aborted"_s);
        return;
    }
    if (d.attemptActive) {
        d.finishAttempt(Impl::failure(MqttConnectResult::SocketFailure, u"aborted"_s));
        d.settle();
    }
}

int MqttLink::lingeringSockets() { return LingeringSocket::count(); }

int MqttLink::lingeringSocketsOnThisThread() { return LingeringSocket::countOnThisThread(); }

std::optional<qint64> MqttLink::lastPingSentAt() const { return _impl->lastPingSentAt; }

std::optional<qint64> MqttLink::lastPongAt() const { return _impl->lastPongAt; }

void MqttLink::injectLibraryLogLine(const QByteArray &line) {
    _impl->onLog(MOSQ_LOG_DEBUG, line.constData());
    _impl->drain();
}

QString MqttLink::connackName(int returnCode) {
    switch (returnCode) {
    case 0: return u"accepted"_s;
    case 1: return u"unacceptable protocol version"_s;
    case 2: return u"identifier rejected"_s;
    case 3: return u"server unavailable"_s;
    case 4: return u"bad user name or password"_s;
    case 5: return u"not authorised"_s;
    default: return u"code %1"_s.arg(returnCode);
    }
}

int MqttLink::connectCallsOnThisThread() { return Impl::connectCallsHere(); }

void MqttLink::setConnectCallHookForTests(std::function<void(const QByteArray &clientId)> hook) {
    ClientIdCalls::setHook(std::move(hook));
}
