#include "playback/mpv_cam_player.h"

#include "core/app_log.h"
#include "core/error_guard.h"
#include "playback/mpv_player.h"

#include <QTimer>
#include <qcoro/qcorofuture.h>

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
        _settleOpening(text);
        emit errorOccurred(text);
    });
    connect(_player, &MpvPlayer::fileLoaded, this, [this] { _settleOpening({}); });
    _openLimit = new QTimer(this);
    _openLimit->setSingleShot(true);
    connect(_openLimit, &QTimer::timeout, this, [this] { _settleOpening({}); });
}

MpvCamPlayer::~MpvCamPlayer() {
    disconnect(_logSub);
    // Ends on the worker thread; nobody waits for it here.
    if (_player) _player->dispose();
}

void MpvCamPlayer::_settleOpening(const QString &failure) {
    _openLimit->stop();
    if (_opening) _opening->give(failure);
}

QCoro::Task<> MpvCamPlayer::open(QString file, bool muted) {
    if (!_player || _disposed) throw AppException(u"the player has ended"_s);
    QPointer<MpvCamPlayer> self(this);
    // The engine is made on the worker thread; the UI loop goes on meanwhile.
    const QFuture<bool> started = _player->start();
    const bool made = co_await started;
    if (!self) co_return;
    if (!made || !_player) throw AppException(_player ? _player->error() : u"mpv"_s);
    _player->setProperty("loop-file", u"no"_s);
    _player->setProperty("loop-playlist", u"no"_s);
    if (muted) _player->setProperty("volume", u"0"_s);
    // Ready once the engine has read the file's header: a seek or a position
    // read before that would be of nothing. Ten seconds at most.
    _opening = std::make_unique<MpvAnswer<QString>>(u"the player has ended"_s);
    const QFuture<QString> opened = _opening->future();
    _openLimit->start(10000);
    const QFuture<QString> load = _player->open(file, true);
    // A load the engine refused at once comes back here, not as an error.
    if (load.isFinished() && !load.result().isEmpty()) _settleOpening(load.result());
    const QString failure = co_await opened;
    if (!self) co_return;
    if (!failure.isEmpty()) throw AppException(failure);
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
    // To the fraction of a millisecond: the target is the main camera's
    // position.
    if (_player) _player->seekTo(ms);
    co_return;
}

QCoro::Task<> MpvCamPlayer::stop() {
    if (!_player) co_return;
    // Done once the engine plays nothing: only then is its picture let go of
    // without waiting (see MpvPlayer::stop).
    const QFuture<QString> stopped = _player->stop();
    co_await stopped;
}

QCoro::Task<> MpvCamPlayer::dispose() {
    disconnect(_logSub);
    _disposed = true;
    // An opening still waiting ends now, as a failure its set-up ignores:
    // that set-up has been overtaken.
    _settleOpening(u"the player has ended"_s);
    if (!_player) co_return;
    // The engine ends on the worker thread; nothing of this object is
    // touched after it.
    const QFuture<void> ended = _player->dispose();
    co_await ended;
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
