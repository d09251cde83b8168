#include "demo/demo_peers.h"

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_lifecycle.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "devices/local_device_link.h"
#include "entry/app_entry.h"
#include "home/app_update.h"
#include "home/home_page_state.h"
#include "home/log_feedback_context.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "p2p/p2p_gate.h"
#include "recordings/media_filelist_page_state.h"
#include "screens/signin/login_page.h"
#include "screens/signin/privacy_consent_gate.h"
#include "support/loopback_stun.h"
#include "support/signed_in_services.h"
#include "support/task_runner.h"

#include <QColor>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace demo {

namespace {

// The colour of the frame around each camera's picture in the demo (hue in
// degrees; scripts/demo's demo_cameras); the pattern inside it is grey.
struct CameraHue {
    TeslaCamera camera;
    int hue;
};
constexpr CameraHue kCameraHues[] = {{TeslaCamera::front, 0},        {TeslaCamera::rightRepeater, 60},
                                     {TeslaCamera::leftRepeater, 120}, {TeslaCamera::rightPillar, 180},
                                     {TeslaCamera::back, 240},         {TeslaCamera::leftPillar, 300}};

}  // namespace

SeenCamera cameraShownIn(const QImage &image) {
    QHash<TeslaCamera, int> counts;
    int total = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            ++total;
            const QColor c = QColor::fromRgb(image.pixel(x, y));
            if (c.hsvSaturation() < 110 || c.value() < 70) continue;
            const int bucket = ((c.hsvHue() + 30) / 60) % 6;
            counts[kCameraHues[bucket].camera] += 1;
        }
    }
    SeenCamera seen;
    int best = 0, second = 0;
    for (const CameraHue &h : kCameraHues) {
        const int n = counts.value(h.camera);
        seen.counts += teslaCameraSuffix(h.camera) + u'=' + QString::number(n) + u' ';
        if (n > best) {
            second = best;
            best = n;
            seen.camera = h.camera;
        } else if (n > second) {
            second = n;
        }
    }
    seen.share = total ? double(best) / total : 0;
    if (seen.share < 0.03 || best < 3 * second) seen.camera.reset();
    return seen;
}

void resetAppForANewStart() {
    AppPresenceHeartbeat::resetForTests();
    resetSignedInServicesForTests();
    HomeServerMaps::resetForTests();
    PrivacyConsentGate::resetForTests();
    LoginPage::resetForTests();
    MediaFilelistPageState::resetForTests();
    AppEntry::resetForTests();
    P2pGate::resetForTests();
    resetStunServersForTests();
    // The automatic update check runs once per process, as at any start.
    AppUpdate::resetForTests();
}

}  // namespace demo

bool DemoPeers::start(const QString &demoHome, QString *error, const QList<QPair<QString, QString>> &extraEnv) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The device reports often, so that a fake clock, which runs far ahead
    // of the real one, never finds it silent.
    env.insert(u"RAVO_DEMO_HEARTBEAT_MS"_s, u"100"_s);
    for (const auto &[name, value] : extraEnv) env.insert(name, value);
    env.insert(u"RAVO_DEMO_BUILD_DIR"_s, QStringLiteral(RAVO_DEMO_BUILD_DIR));
    env.insert(u"RAVO_DEMO_HOME"_s, demoHome);
    _process.setProcessEnvironment(env);
    // A start after a stop is a new run of the script: nothing of the last.
    _output.clear();
    _settings.clear();
    _secrets.clear();
    _keptTokens.clear();
    _ports.clear();
    _stunPort = 0;
    _process.setProcessChannelMode(QProcess::MergedChannels);
    // A process group of its own, as a shell gives a command, so that
    // Ctrl-C can reach the script and everything it started.
    _process.setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setpgid(0, 0);
    });
    _process.start(QStringLiteral(RAVO_DEMO_SCRIPT), {u"--peers-only"_s});
    if (!_process.waitForStarted(5'000)) {
        *error = u"the demo script did not start: "_s + _process.errorString();
        return false;
    }
    // A hang bound only. The first start in a new build folder makes the
    // demo's recordings and live pictures first (a dozen ffmpeg encodes):
    // in a fresh clone beside another full suite that outran a minute.
    const bool ready = waitUntil(
        [this] {
            _output += QString::fromUtf8(_process.readAll());
            return _output.contains(u"\nsettings "_s) || _process.state() == QProcess::NotRunning;
        },
        300'000);
    const QRegularExpressionMatch m = QRegularExpression(u"\\nsettings (\\S+)"_s).match(_output);
    if (!ready || !m.hasMatch()) {
        *error = u"the demo's peers did not come up:\n"_s + _output;
        return false;
    }
    _settings = m.captured(1);
    const QRegularExpressionMatch secrets = QRegularExpression(u"\\nsecrets (\\S+)"_s).match(_output);
    if (secrets.hasMatch()) _secrets = secrets.captured(1);
    const QRegularExpressionMatch kept = QRegularExpression(u"\\ntokens (\\S+)"_s).match(_output);
    if (kept.hasMatch()) _keptTokens = kept.captured(1);
    const QRegularExpressionMatch ports =
        QRegularExpression(u"https://127\\.0\\.0\\.1:(\\d+), broker on 127\\.0\\.0\\.1:(\\d+)"_s).match(_output);
    if (ports.hasMatch()) _ports = {quint16(ports.captured(1).toUInt()), quint16(ports.captured(2).toUInt())};
    const QRegularExpressionMatch stun = QRegularExpression(u"STUN on 127\\.0\\.0\\.1:(\\d+)"_s).match(_output);
    if (stun.hasMatch()) _stunPort = quint16(stun.captured(1).toUInt());
    return true;
}

bool DemoPeers::stop() {
    if (_process.state() == QProcess::NotRunning) return true;
    _process.terminate();
    return waitForEnd();
}

bool DemoPeers::interrupt() {
    if (_process.state() == QProcess::NotRunning) return true;
    ::kill(-pid_t(_process.processId()), SIGINT);
    return waitForEnd();
}

QString DemoPeers::output() const {
    return _output + QString::fromUtf8(const_cast<QProcess &>(_process).readAll());
}

bool DemoPeers::waitForEnd() {
    const bool ended = _process.waitForFinished(15'000);
    if (!ended) _process.kill();
    _process.waitForFinished(2'000);
    return ended;
}

namespace demo {

namespace {

// Who holds the UDP ports, as `ss -uanp` shows it: the heading and the lines
// of a socket on one of `ports`.
QString udpHoldersOf(const QList<quint16> &ports) {
    QProcess ss;
    ss.start(u"ss"_s, {u"-uanp"_s});
    if (!ss.waitForFinished(10'000)) return u"(ss -uanp gave nothing: %1)\n"_s.arg(ss.errorString());
    const QStringList lines = QString::fromUtf8(ss.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    QString out = lines.value(0) + u'\n';
    for (const QString &line : lines.mid(1)) {
        for (const quint16 port : ports) {
            if (QRegularExpression(u":%1\\s"_s.arg(port)).match(line).hasMatch()) {
                out += line + u'\n';
                break;
            }
        }
    }
    return out;
}

// The binding requests in coturn's log (run with -v --log-binding), by the
// endpoint they came from: taken, and answered with a success.
QString bindingsIn(const QByteArray &log) {
    struct Counts {
        int taken = 0;
        int answered = 0;
    };
    QMap<QString, Counts> byEndpoint;
    QHash<QString, QString> endpointOfSession;
    QString newEndpoint;  // a new endpoint's session logs its first line next
    static const QRegularExpression endpoint(u"New UDP endpoint: .*remote addr (\\S+)"_s);
    static const QRegularExpression session(u"session (\\d+): .*incoming packet BINDING processed(, success)?"_s);
    for (const QString &line : QString::fromUtf8(log).split(u'\n')) {
        if (const QRegularExpressionMatch m = endpoint.match(line); m.hasMatch()) {
            newEndpoint = m.captured(1);
            continue;
        }
        const QRegularExpressionMatch m = session.match(line);
        if (!m.hasMatch()) continue;
        if (!endpointOfSession.contains(m.captured(1)))
            endpointOfSession.insert(m.captured(1), std::exchange(newEndpoint, QString()));
        Counts &c = byEndpoint[endpointOfSession.value(m.captured(1))];
        ++c.taken;
        if (m.hasCaptured(2)) ++c.answered;
    }
    QString out;
    for (auto it = byEndpoint.cbegin(); it != byEndpoint.cend(); ++it)
        out += u"  from %1: %2 taken, %3 answered\n"_s.arg(it.key().isEmpty() ? u"(unknown)"_s : it.key())
                   .arg(it->taken)
                   .arg(it->answered);
    return out.isEmpty() ? u"  none\n"_s : out;
}

}  // namespace

StunWatch::StunWatch(quint16 serverPort, QString serverLog)
    : _serverPort(serverPort), _serverLog(std::move(serverLog)) {
    LogBuffer::snapshot(&_seen);
    connect(&LogBuffer::revision(), &EpochNotifier::changed, this, &StunWatch::look, Qt::DirectConnection);
}

void StunWatch::look() {
    // At the print, on the thread that made the session (lines of other
    // threads are looked at with its next one): its socket is still open.
    if (QThread::currentThread() != thread()) return;
    qint64 added = 0;
    const QStringList lines = LogBuffer::snapshot(&added);
    const qsizetype fresh = qMin<qsizetype>(added - _seen, lines.size());
    _seen = added;
    static const QRegularExpression round(u"\\[P2P-STUN\\] app local_port=(\\d+) .*answers=(\\d+)"_s);
    for (const QString &line : lines.mid(lines.size() - fresh)) {
        if (!line.contains(u"[P2P-STUN]"_s)) continue;
        _rounds << line;
        const QRegularExpressionMatch m = round.match(line);
        // Right away: the client closes an unanswered round's socket next.
        if (m.hasMatch() && m.captured(2) == u"0"_s)
            _holders << u"after \"%1\":\n%2"_s.arg(line, udpHoldersOf({quint16(m.captured(1).toUInt()), _serverPort}));
    }
}

QString StunWatch::report() const {
    QString out = u"the client's STUN lines:\n"_s;
    for (const QString &line : _rounds) out += u"  "_s + line + u'\n';
    out += u"the STUN servers the client was given (configured, then as resolved):\n"_s;
    for (const P2pStunServerSetting &s : P2pStunServers::configured())
        out += u"  %1:%2\n"_s.arg(s.host).arg(s.port);
    for (const P2pStunServer &s : P2pStunServers::cache()) out += u"  %1 -> %2\n"_s.arg(s.host, s.endpoint());
    out += u"the demo's STUN server (port %1), binding requests by sender:\n"_s.arg(_serverPort);
    QFile log(_serverLog);
    out += log.open(QIODevice::ReadOnly) ? bindingsIn(log.readAll()) : u"  (no log at %1)\n"_s.arg(_serverLog);
    out += u"UDP sockets on the server's port and each unanswered round's:\n"_s;
    out += _holders.isEmpty() ? u"  (no round went unanswered)\n"_s : _holders.join(QString());
    QList<quint16> ports{_serverPort};
    for (const QString &line : _rounds) {
        static const QRegularExpression local(u"local_port=(\\d+)"_s);
        if (const QRegularExpressionMatch m = local.match(line); m.hasMatch()) ports << quint16(m.captured(1).toUInt());
    }
    out += u"and now:\n"_s + udpHoldersOf(ports);
    return out;
}

}  // namespace demo
