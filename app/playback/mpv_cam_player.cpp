#include "playback/mpv_cam_player.h"

#include "core/app_log.h"
#include "core/error_guard.h"
#include "playback/mpv_library.h"
#include "playback/mpv_player.h"

#include <qcoro/qcorosignal.h>

#include <chrono>

using namespace Qt::Literals::StringLiterals;

MpvCamPlayer::MpvCamPlayer(TeslaCamera camera, QObject *parent) : CamPlayer(parent), _camera(camera) {
    MpvPlayerSettings settings;
    settings.logLevel = u"warn"_s;
    _player = new MpvPlayer(settings, this);
    const QString suffix = teslaCameraSuffix(camera);
    _logSub = connect(_player, &MpvPlayer::logLine, this,
                      [suffix](const QString &level, const QString &prefix, const QString &text) {
                          if (level != u"warn"_s && level != u"error"_s && level != u"fatal"_s) return;
                          appPrint(u"[MPV:"_s + suffix + u"] "_s + level + u" "_s + prefix + u": "_s + text);
                      });
    connect(_player, &MpvPlayer::positionChanged, this, &CamPlayer::positionChanged);
    connect(_player, &MpvPlayer::durationChanged, this, &CamPlayer::durationChanged);
    connect(_player, &MpvPlayer::pausedChanged, this, [this](bool paused) { emit playingChanged(!paused); });
    connect(_player, &MpvPlayer::eofReachedChanged, this, [this](bool eof) {
        if (eof) emit completed();
    });
    connect(_player, &MpvPlayer::errorOccurred, this, [this](const QString &text) {
        _openFailed = true;
        _openError = text;
        emit _openSettled();
        emit errorOccurred(text);
    });
    connect(_player, &MpvPlayer::fileLoaded, this, [this] { emit _openSettled(); });
}

MpvCamPlayer::~MpvCamPlayer() {
    disconnect(_logSub);
    if (_player) _player->dispose();
}

QCoro::Task<> MpvCamPlayer::open(QString file, bool muted) {
    if (!_player || !_player->ok()) throw AppException(_player ? _player->error() : u"mpv"_s);
    _player->setProperty("loop-file", u"no"_s);
    _player->setProperty("loop-playlist", u"no"_s);
    if (muted) _player->setProperty("volume", u"0"_s);
    _openFailed = false;
    if (const QString failure = _player->open(file, true); !failure.isEmpty()) throw AppException(failure);
    // Ready once the engine has read the file's header: a seek or a position
    // read before that would be of nothing.
    QPointer<MpvCamPlayer> self(this);
    co_await qCoro(this, &MpvCamPlayer::_openSettled, std::chrono::seconds(10));
    if (!self) co_return;
    if (_openFailed) throw AppException(_openError);
}

QCoro::Task<> MpvCamPlayer::play() {
    if (_player) _player->setPaused(false);
    co_return;
}

QCoro::Task<> MpvCamPlayer::pause() {
    if (_player) _player->setPaused(true);
    co_return;
}

QCoro::Task<> MpvCamPlayer::seek(double ms) {
    if (!_player || !_player->handle()) co_return;
    const QByteArray seconds = QByteArray::number(ms / 1000.0, 'f', 4);
    // The command itself rather than the player's whole-millisecond seek:
    // the target is the main camera's position to the fraction.
    const char *cmd[] = {"seek", seconds.constData(), "absolute", nullptr};
    if (const MpvApi *api = MpvLibrary::api()) api->command(_player->handle(), cmd);
    co_return;
}

QCoro::Task<> MpvCamPlayer::stop() {
    if (_player) _player->stop();
    co_return;
}

QCoro::Task<> MpvCamPlayer::dispose() {
    disconnect(_logSub);
    if (_player) _player->dispose();
    co_return;
}

double MpvCamPlayer::position() const {
    if (!_player || !_player->handle()) return 0;
    // Read now, not the last report: the drift check compares players at
    // one instant.
    bool ok = false;
    const double seconds = _player->property("time-pos").toDouble(&ok);
    return ok ? seconds * 1000.0 : double(_player->positionMs());
}

QString MpvCamPlayer::_readOrMark(const char *name) const {
    if (!_player || !_player->handle()) return u"?"_s;
    const QString value = _player->property(name);
    return value.isEmpty() ? u"?"_s : value;
}

QHash<QString, QString> MpvCamPlayer::_perfNow() {
    QHash<QString, QString> out;
    QString fps = _readOrMark("estimated-vf-fps");
    bool numeric = false;
    const double fpsValue = fps.toDouble(&numeric);
    if (numeric) fps = QString::number(fpsValue, 'f', 1);
    if (_hwdec.isEmpty() && _player && _player->handle()) _hwdec = _player->property("hwdec-current");
    out.insert(u"fps"_s, fps);
    out.insert(u"dd"_s, _readOrMark("decoder-frame-drop-count"));
    out.insert(u"vd"_s, _readOrMark("frame-drop-count"));
    out.insert(u"hw"_s, _hwdec.isEmpty() ? u"-"_s : _hwdec);
    return out;
}

// Read at once on the UI thread; a plain function, so nothing of the
// player is touched from a coroutine frame.
QCoro::Task<QHash<QString, QString>> MpvCamPlayer::perf() { co_return _perfNow(); }
