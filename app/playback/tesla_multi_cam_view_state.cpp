/*
 * Plays the clips of one moment together, one player per camera, with the main camera's player
 * supplying position, playing state, end and errors. A set-up checks and opens the files in turn,
 * connects the signals, seeks to a resume point if there is one, and then starts the timers and
 * the players. A new stamp or layout tears the players down and sets up again under a higher
 * generation number. The view may be closed or destroyed during a co_await, so the coroutines that
 * touch it afterwards first check a QPointer and, in most cases, the closed flag or the
 * generation.
 */
#include "playback/tesla_multi_cam_view_state.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/broken_media.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "models/app_settings_store.h"
#include "models/tesla_clip_name.h"
#include "platform/keep_screen_on.h"
#include "playback/cam_player.h"
#include "playback/media_probe.h"
#include "playback/mpv_cam_player.h"

#include <cmath>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

QString joinedLabels(const QStringList &labels) { return labels.join(u"、"_s); }

}  // namespace

TeslaMultiCamViewState::TeslaMultiCamViewState(TeslaMultiCamView config, PlayerFactory makePlayer, QObject *parent)
    : QObject(parent), _config(std::move(config)), _makePlayer(std::move(makePlayer)) {
    // An empty factory is replaced here, so `_setupSteps` can call it unchecked. No parent is
    // passed to the player; its end comes from `_disposePlayers`, through deleteLater.
    if (!_makePlayer) _makePlayer = [](TeslaCamera camera) -> CamPlayer * { return new MpvCamPlayer(camera); };
    _fitContain = AppSettingsStore::fileFitContainCache();
}

TeslaMultiCamViewState::~TeslaMultiCamViewState() {
    if (!_disposed) close();
}

QString TeslaMultiCamViewState::screenTag() const {
    // Built on first use from the object's address, so two views open at the same time hold the
    // screen on under different tags.
    if (_screenTag.isEmpty()) _screenTag = u"playback:"_s + QString::number(quintptr(this));
    return _screenTag;
}

QString TeslaMultiCamViewState::_label(TeslaCamera camera) const {
    if (_config.group.isLi())
        if (const auto letter = liLabelForSuffix(teslaCameraSuffix(camera))) return *letter;
    return teslaCameraLabel(camera);
}

CamPlayer *TeslaMultiCamViewState::playerFor(TeslaCamera camera) const {
    for (const auto &[cam, player] : _players)
        if (cam == camera) return player;
    return nullptr;
}

CamPlayer *TeslaMultiCamViewState::_mainPlayer() const {
    if (CamPlayer *main = playerFor(_config.layout.main)) return main;
    return _players.isEmpty() ? nullptr : _players.first().second;
}

QString TeslaMultiCamViewState::formatClock(qint64 ms) {
    // Negative times count as 0. 3725000 ms gives 3725 s, which is 62 minutes and 5 seconds, so
    // the text is "62:05".
    const qint64 seconds = std::max<qint64>(0, ms) / 1000;
    return u"%1:%2"_s.arg(seconds / 60, 2, 10, QChar(u'0')).arg(seconds % 60, 2, 10, QChar(u'0'));
}

void TeslaMultiCamViewState::start() {
    startDetached(_setup(_setupGeneration));
    const bool loaded = AppSettingsStore::loadFileFitContain();
    if (loaded != _fitContain && !_disposed) {
        _fitContain = loaded;
        emit changed();
    }
}

void TeslaMultiCamViewState::updateConfig(TeslaMultiCamView config) {
    // Compared before `_config` is replaced below, or the differences would be lost. A
    // configuration with the same stamp, layout label and cameras keeps the players and only
    // redraws.
    const bool stampChanged = config.group.stamp != _config.group.stamp;
    const bool layoutChanged = config.layout.label != _config.layout.label ||
                               config.layout.cameras() != _config.layout.cameras();
    _config = std::move(config);
    if (_disposed) return;
    if (stampChanged || layoutChanged) {
        // A new stamp is another recording, so it plays from 0. A new layout shows the same moment
        // and resumes: with the position at 12000 ms, the next set-up seeks its players to 12000.
        if (stampChanged)
            _resumeAt.reset();
        else
            _resumeAt = _position;
        // The tear-down numbers a new generation at once, so a set-up still
        // opening files stops before it touches the players of the next one.
        startDetached(_restart(++_setupGeneration));
    }
    emit changed();
}

QCoro::Task<> TeslaMultiCamViewState::_restart(quint64 generation) {
    QPointer<TeslaMultiCamViewState> self(this);
    // Waits until the old players are stopped and disposed. Two quick changes with the numbers 4
    // and 5 both finish their tear-down, but only the one carrying 5 passes the check below.
    co_await _teardown();
    // Only the newest change sets up again, and only while the view is open.
    if (!self || !self->_current(generation)) co_return;
    co_await self->_setup(generation);
}

void TeslaMultiCamViewState::_stopTimers() {
    delete _driftTimer;
    _driftTimer = nullptr;
    delete _perfTimer;
    _perfTimer = nullptr;
}

bool TeslaMultiCamViewState::isStopping(const CamPlayer *player) const {
    if (!player) return false;
    for (const QPointer<CamPlayer> &stopping : _stopping)
        if (stopping == player) return true;
    return false;
}

// Does the releasing of `_teardown` without waiting and without sending `changed`, so that it can
// also run from the destructor. The detached coroutine needs no living view to finish.
void TeslaMultiCamViewState::_releaseAll() {
    _stopTimers();
    startDetached(KeepScreenOn::release(screenTag()));
    // The signals are cut before the players stop, so a late report from an old player cannot
    // change the state.
    for (const QMetaObject::Connection &sub : std::as_const(_subs)) QObject::disconnect(sub);
    _subs.clear();
    QList<QPointer<CamPlayer>> players;
    for (const auto &entry : std::as_const(_players)) players << QPointer<CamPlayer>(entry.second);
    _players.clear();
    _stopping << players;
    const QPointer<TeslaMultiCamViewState> owner(this);
    startDetached(_disposePlayers(std::move(players), owner));
}

QCoro::Task<> TeslaMultiCamViewState::_teardown() {
    // The players go now: until the next set-up has opened its own, the view
    // is not ready (spinner, play disabled), and its tiles let go of the old
    // pictures once those players have stopped, before they are destroyed.
    _ready = false;
    _playing = false;
    _stopTimers();
    startDetached(KeepScreenOn::release(screenTag()));
    for (const QMetaObject::Connection &sub : std::as_const(_subs)) QObject::disconnect(sub);
    _subs.clear();
    QList<QPointer<CamPlayer>> players;
    for (const auto &entry : std::as_const(_players)) players << QPointer<CamPlayer>(entry.second);
    _players.clear();
    // Entered before `changed` goes out, so a listener asking `isStopping` about a player just
    // taken from the map gets true.
    _stopping << players;
    emit changed();
    const QPointer<TeslaMultiCamViewState> owner(this);
    co_await _disposePlayers(std::move(players), owner);
}

QCoro::Task<> TeslaMultiCamViewState::_disposePlayers(QList<QPointer<CamPlayer>> players,
                                                       QPointer<TeslaMultiCamViewState> owner) {
    // Asked to stop in turn, the engines stop side by side; each is waited
    // for in turn.
    std::vector<QCoro::Task<>> stops;
    for (const QPointer<CamPlayer> &player : std::as_const(players))
        if (player) stops.push_back(player->stop());
    for (QCoro::Task<> &stop : stops) {
        // An exception from one stop is swallowed, so the other players are still waited for and
        // the disposal below still happens.
        try {
            co_await std::move(stop);
        } catch (...) {
        }
    }
    if (owner) {
        for (const QPointer<CamPlayer> &player : std::as_const(players)) owner->_stopping.removeAll(player);
        // A player destroyed meanwhile has left a null QPointer, which can no longer be found by
        // its address.
        owner->_stopping.removeAll(nullptr);
        emit owner->stopped();
    }
    co_await AppClock::sleep(80);
    for (const QPointer<CamPlayer> &player : std::as_const(players)) {
        if (!player) continue;
        try {
            co_await player->dispose();
        } catch (...) {
        }
        if (player) player->deleteLater();
    }
}

void TeslaMultiCamViewState::close() {
    if (_disposed) return;
    // From here `_current` is false for any generation, so a set-up still opening files ends by
    // disposing the players it made.
    _disposed = true;
    ++_setupGeneration;
    _releaseAll();
}

QCoro::Task<> TeslaMultiCamViewState::_setup(quint64 generation) {
    QPointer<TeslaMultiCamViewState> self(this);
    const TeslaClipLayout layout = _config.layout;
    QString failure;
    try {
        co_await _setupSteps(generation, layout);
    } catch (...) {
        failure = errorMessage(std::current_exception());
        if (failure.isEmpty()) failure = u"?"_s;
    }
    if (failure.isEmpty() || !self || !self->_current(generation)) co_return;
    self->_error = ::trf(u"打开失败: {0}"_s, {verbatim(failure)});
    emit self->changed();
}

QCoro::Task<> TeslaMultiCamViewState::_setupSteps(quint64 generation, TeslaClipLayout layout) {
    QPointer<TeslaMultiCamViewState> self(this);
    _ready = false;
    _error.reset();
    _notice.reset();
    _position = 0;
    _duration = 0;
    _completed = false;
    _atEnd = false;
    emit changed();

    const TeslaClipGroup group = _config.group;
    QList<std::pair<TeslaCamera, QString>> present;
    QStringList missing;
    // The layout's order becomes the order of opening and of `_players`, and so decides which
    // player stands in when the main camera has none.
    for (const TeslaCamera camera : layout.cameras()) {
        if (const auto file = group.fileFor(camera))
            present.append({camera, *file});
        else
            missing << _label(camera);
    }
    if (present.isEmpty()) {
        _error = ::tr(u"这个时间片还没有下载任何镜头"_s);
        emit changed();
        co_return;
    }
    if (!missing.isEmpty()) _notice = ::trf(u"未下载: {0}"_s, {verbatim(joinedLabels(missing))});

    // Every player this set-up made: should a newer tear-down overtake it,
    // none of them may stay behind in the newer set-up's map.
    QList<QPointer<CamPlayer>> made;
    const auto overtaken = [&]() -> bool { return !self || !self->_current(generation); };
    QStringList incomplete;
    for (qsizetype i = 0; i < present.size(); ++i) {
        const TeslaCamera camera = present[i].first;
        const QString path = present[i].second;
        const bool complete = co_await mediaFileLooksComplete(path);
        if (overtaken()) break;
        if (!complete) {
            incomplete << _label(camera);
            continue;
        }
        CamPlayer *player = _makePlayer(camera);
        made << QPointer<CamPlayer>(player);
        // Registered before `open` is awaited, so a tear-down during that wait finds the player
        // and stops it.
        _players.append({camera, player});
        const bool muted = camera != layout.main;
        co_await player->open(path, muted);
        if (overtaken()) break;
    }
    if (overtaken()) {
        QList<QPointer<CamPlayer>> leftovers;
        for (const QPointer<CamPlayer> &player : std::as_const(made)) {
            if (!player) continue;
            if (self) {
                // The `i--` makes up for the removal: once index 1 is taken out, the old index 2
                // sits at 1, and the loop looks there next.
                for (qsizetype i = 0; i < self->_players.size(); ++i)
                    if (self->_players[i].second == player) self->_players.removeAt(i--);
            }
            leftovers << player;
        }
        // Disposing twice is harmless: a tear-down that already took one of
        // them stops and destroys it once more at most as a no-op.
        if (self) self->_stopping << leftovers;
        co_await _disposePlayers(std::move(leftovers), self);
        co_return;
    }
    if (!incomplete.isEmpty()) {
        const QString text = ::trf(u"文件不完整: {0}"_s, {verbatim(joinedLabels(incomplete))});
        _notice = _notice ? *_notice + u" · "_s + text : text;
    }
    CamPlayer *main = playerFor(layout.main);
    // The main camera's file may be missing or incomplete; the first opened player then drives the
    // clock. No player at all means that none of the present files looked complete.
    if (!main && !_players.isEmpty()) main = _players.first().second;
    if (!main) {
        _error = brokenMediaMessage();
        emit changed();
        co_return;
    }
    for (const auto &entry : std::as_const(_players)) {
        // The longest clip sets the duration, which only grows after this: 59000 and 60000 ms give
        // 60000, and a later report of 59500 is ignored.
        _duration = std::max(_duration, entry.second->duration());
        _subs << connect(entry.second, &CamPlayer::durationChanged, this, [this](qint64 ms) {
            if (_disposed || ms <= _duration) return;
            _duration = ms;
            emit changed();
        });
    }
    _subs << connect(main, &CamPlayer::positionChanged, this, [this](qint64 ms) {
        // During a drag, the player's reports would pull the position away from where `dragTo` has
        // put it.
        if (_disposed || _seeking) return;
        _position = ms;
        emit changed();
    });
    _subs << connect(main, &CamPlayer::playingChanged, this, [this](bool playing) {
        if (_disposed) return;
        _playing = playing;
        startDetached(playing ? KeepScreenOn::acquire(screenTag()) : KeepScreenOn::release(screenTag()));
        emit changed();
    });
    _subs << connect(main, &CamPlayer::completed, this, [this] {
        if (_disposed) return;
        // `_atEnd` notes each end for `_togglePlay`, while `_completed` holds back a second
        // `onFinished` until a set-up or a replay from the end clears it.
        _atEnd = true;
        if (_completed) return;
        _completed = true;
        if (_config.onFinished) _config.onFinished();
    });
    _subs << connect(main, &CamPlayer::errorOccurred, this, [this](const QString &text) {
        if (_disposed) return;
        _error = isBrokenMediaError(text) ? brokenMediaMessage() : text;
        emit changed();
    });

    const std::optional<qint64> resumeAt = std::exchange(_resumeAt, std::nullopt);
    if (resumeAt && *resumeAt > 0) {
        const QList<std::pair<TeslaCamera, CamPlayer *>> players = _players;
        for (const auto &entry : players) {
            QPointer<CamPlayer> player(entry.second);
            try {
                co_await player->seek(double(*resumeAt));
            } catch (...) {
            }
            // Leaving is enough here: the players are in `_players`, so the tear-down or close
            // that overtook this set-up has taken them over.
            if (overtaken()) co_return;
        }
        _position = *resumeAt;
    }
    _ready = true;
    emit changed();

    _driftTimer = new ClockTimer(this);
    _driftTimer->setInterval(3000);
    connect(_driftTimer, &ClockTimer::timeout, this, [this] { startDetached(_correctDrift()); });
    _driftTimer->start();
    delete _perfTimer;
    _perfTimer = new ClockTimer(this);
    _perfTimer->setInterval(5000);
    connect(_perfTimer, &ClockTimer::timeout, this, [this] { startDetached(_perfTick()); });
    _perfTimer->start();
    // Zero means no earlier sample, so the first performance line shows "-" as speed and does not
    // compare with the previous players.
    _perfLastWallMs = 0;

    if (_disposed) co_return;
    // Started without waiting for one another; awaiting each `play` would add its delay to the
    // start of the next camera.
    for (const auto &entry : std::as_const(_players)) startDetached(entry.second->play());
}

QCoro::Task<> TeslaMultiCamViewState::_correctDrift() {
    if (!_ready || _seeking || _disposed) co_return;
    CamPlayer *main = playerFor(_config.layout.main);
    if (!main) co_return;
    QPointer<TeslaMultiCamViewState> self(this);
    const double reference = main->position();
    const QList<std::pair<TeslaCamera, CamPlayer *>> players = _players;
    for (const auto &entry : players) {
        if (entry.second == main) continue;
        QPointer<CamPlayer> player(entry.second);
        if (!player) continue;
        // Measured in ms against one reading of the main player: 10650 against 10200 gives 450, so
        // this player seeks to 10200, while 10500 gives 300 and is left alone.
        const qint64 drift = qint64(std::trunc(player->position() - reference));
        if (std::abs(drift) <= 400) continue;
        co_await player->seek(reference);
        if (!self || self->_disposed) co_return;
    }
}

QCoro::Task<> TeslaMultiCamViewState::_perfTick() {
    if (_disposed || _players.isEmpty()) co_return;
    QPointer<TeslaMultiCamViewState> self(this);
    CamPlayer *main = _mainPlayer();
    const qint64 now = AppClock::nowMs();
    const qint64 pos = qint64(main->position());
    QString speed = u"-"_s;
    // Clip time divided by wall time since the last line: 4900 ms played within 5000 ms gives
    // 0.98.
    if (_perfLastWallMs > 0 && _playing && now - _perfLastWallMs > 0)
        speed = QString::number(double(pos - _perfLastPos) / double(now - _perfLastWallMs), 'f', 2);
    _perfLastWallMs = now;
    _perfLastPos = pos;
    // Read before the waits below, because `main` is a raw pointer and its player may be gone
    // after them.
    const QString engine = main->engine();
    QString parts;
    const QList<std::pair<TeslaCamera, CamPlayer *>> players = _players;
    for (const auto &entry : players) {
        QPointer<CamPlayer> player(entry.second);
        if (!player) continue;
        const QHash<QString, QString> perf = co_await player->perf();
        if (!self || self->_disposed) co_return;
        const auto value = [&](const QString &key) {
            const QString v = perf.value(key);
            return v.isEmpty() ? u"-"_s : v;
        };
        parts += u" "_s + teslaCameraSuffix(entry.first) + u"="_s + value(u"fps"_s) + u"fps dd="_s + value(u"dd"_s) +
                 u" vd="_s + value(u"vd"_s) + u" hw="_s + value(u"hw"_s);
    }
    appPrint(u"[MCAM-PERF] layout="_s + _config.layout.label + u" n="_s + QString::number(_players.size()) +
             u" playing="_s + (_playing ? u"true"_s : u"false"_s) + u" engine="_s + engine + u" pos="_s +
             QString::number(pos) + u"ms speed="_s + speed + parts);
}

QCoro::Task<> TeslaMultiCamViewState::_seekAll(qint64 ms) {
    QPointer<TeslaMultiCamViewState> self(this);
    const QList<std::pair<TeslaCamera, CamPlayer *>> players = _players;
    for (const auto &entry : players) {
        QPointer<CamPlayer> player(entry.second);
        if (!player) continue;
        co_await player->seek(double(ms));
        if (!self || self->_disposed) co_return;
    }
}

QCoro::Task<> TeslaMultiCamViewState::_togglePlay() {
    QPointer<TeslaMultiCamViewState> self(this);
    const QList<std::pair<TeslaCamera, CamPlayer *>> players = _players;
    if (!_playing) {
        // The players stay on their last pictures at the end, and would stay
        // there if only started: play runs the recording again from the
        // start, and its end is reported again.
        if (std::exchange(_atEnd, false)) {
            _position = 0;
            _completed = false;
            emit changed();
        }
        // Brings the players to the shown position first, so that they set off together even if
        // they had drifted apart.
        co_await _seekAll(_position);
        if (!self || self->_disposed) co_return;
    }
    // Fixed once for the loop: the main player's own report flips `_playing` while the other
    // players are still to be switched.
    const bool play = !_playing;
    for (const auto &entry : players) {
        QPointer<CamPlayer> player(entry.second);
        if (!player) continue;
        if (play)
            co_await player->play();
        else
            co_await player->pause();
        if (!self || self->_disposed) co_return;
    }
}

void TeslaMultiCamViewState::dragStart() {
    _seeking = true;
    // After a move away from the end, play goes on from the new position and not from 0.
    _atEnd = false;
    emit changed();
}

void TeslaMultiCamViewState::dragTo(double ms) {
    _position = qint64(std::llround(ms));
    emit changed();
}

QCoro::Task<> TeslaMultiCamViewState::dragEnd(double ms) {
    QPointer<TeslaMultiCamViewState> self(this);
    const qint64 target = qint64(std::llround(ms));
    _position = target;
    co_await _seekAll(target);
    if (!self) co_return;
    // Lowered only after the seeks, since a report from before them would make the position jump
    // back.
    self->_seeking = false;
    emit self->changed();
}

void TeslaMultiCamViewState::toggleFit() {
    _fitContain = !_fitContain;
    AppSettingsStore::saveFileFitContain(_fitContain);
    emit changed();
}
