/*
 * Runs the log screen: turns the questionnaire into an answer, saves the log buffer to a text file
 * and uploads logs as a report. An upload checks cooldown, content and sign-in, asks the
 * questionnaire, picks the log source, then posts while devices are asked for their own logs. The
 * last upload time is shared by the process, so the cooldown outlives a closed screen, while the
 * submitting flag belongs to one screen. Work still running after dispose finds _mounted false and
 * leaves the screen alone.
 */
#include "home/log_view_page_state.h"

#include "cloud/app_auth_api.h"
#include "cloud/cloud_http.h"
#include "cloud/feedback_api.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/error_guard.h"
#include "core/file_logger.h"
#include "core/l10n.h"
#include "core/local_time_text.h"
#include "core/log_buffer.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkRequest>
#include <QSaveFile>

#include <memory>

using namespace Qt::Literals::StringLiterals;

// ---- the questionnaire --------------------------------------------------------------

const QList<LogFeedbackForm::TimeChoice> &LogFeedbackForm::times() {
    static const QList<TimeChoice> table{
        {trMark(u"刚刚"_s), 0}, {trMark(u"约 5 分钟前"_s), 5}, {trMark(u"约 15 分钟前"_s), 15}, {trMark(u"约半小时前"_s), 30}};
    return table;
}

const QStringList &LogFeedbackForm::problemTypes() {
    // The order carries meaning: signalType takes the first entry, and _submit lists the chosen
    // types in this order.
    static const QStringList table{trMark(u"信号差/掉线"_s), trMark(u"直播"_s), trMark(u"回放"_s),
                                   trMark(u"下载"_s),        trMark(u"切换镜头"_s), trMark(u"其他"_s)};
    return table;
}

const QStringList &LogFeedbackForm::signalStates() {
    static const QStringList table{trMark(u"信号弱，没断开"_s), trMark(u"断开了"_s)};
    return table;
}

const QStringList &LogFeedbackForm::durations() {
    static const QStringList table{trMark(u"几秒钟"_s), trMark(u"1 分钟内"_s), trMark(u"几分钟"_s),
                                   trMark(u"10 分钟以上"_s), trMark(u"一直这样"_s)};
    return table;
}

QString LogFeedbackForm::signalType() { return problemTypes().front(); }

void LogFeedbackForm::toggleType(const QString &type) {
    // remove reports whether the type was there, so one call both tests and clears it; only an
    // absent type is inserted.
    if (!_types.remove(type)) _types.insert(type);
}

// Builds the answer from the form's present state. Without a problem everything else entered is
// dropped; otherwise texts are trimmed and indexes outside their tables count as not chosen.
LogFeedback LogFeedbackForm::_submit() const {
    if (!_problem) return LogFeedback::noProblem();
    LogFeedback answer;
    answer.problem = true;
    answer.text = _text.trimmed();
    // Index 2 gives 约 15 分钟前 and 15 minutes, while an index such as -1 falls to the other branch.
    if (_whenIndex >= 0 && _whenIndex < times().size()) {
        answer.happened = times()[_whenIndex].label;
        answer.minutesAgo = times()[_whenIndex].minutes;
    } else {
        answer.happened = u"没选"_s;
        answer.minutesAgo = 0;
    }
    // Walking the table rather than the set gives a fixed order, whatever order the user ticked
    // them in.
    for (const QString &type : problemTypes())
        if (_types.contains(type)) answer.types.append(type);
    // What was entered under the signal questions counts only while they are
    // asked.
    if (asksSignal()) {
        answer.signalPlace = _place.trimmed();
        // An index out of range leaves the field empty, which the header later prints as a dash.
        if (_signalIndex >= 0 && _signalIndex < signalStates().size()) answer.signalState = signalStates()[_signalIndex];
        if (_lostIndex >= 0 && _lostIndex < durations().size()) answer.signalLost = durations()[_lostIndex];
    }
    return answer;
}

// ---- the cooldown ---------------------------------------------------------------------

namespace {
// A function-local static, so every screen in the process reads the same moment.
std::optional<qint64> &lastUploadAt() {
    static std::optional<qint64> at;
    return at;
}

// Floor division: a moment in the future (a server that asked for more than
// the usual minute) has a negative age.
qint64 wholeSeconds(qint64 ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

QString orDash(const QString &text) { return text.isEmpty() ? u"-"_s : text; }

QString deviceNote(int devices) {
    return devices > 0 ? ::tr(u"(已请求设备上传它的日志)"_s) : ::tr(u"(设备日志:当前没有连接中的设备)"_s);
}

// The device request runs beside the upload; its failure counts as no device.
QCoro::Task<int> countDevicesAsked() {
    try {
        co_return co_await DeviceStorageApi::requestDeviceLogUpload();
    } catch (...) {
        // Since no exception leaves this task, the failure path of the upload can wait for it
        // outside any handler.
        co_return 0;
    }
}

// A JSON value read as text, the way the server's numbers and texts both come.
QString jsonText(const QJsonValue &value) {
    if (value.isString()) return value.toString();
    // With 17 significant digits a JSON 30 prints as "30", which toInt reads later; 30.5 stays
    // "30.5" and is rejected there.
    if (value.isDouble()) return QString::number(value.toDouble(), 'g', 17);
    return {};
}
}  // namespace

std::optional<qint64> LogUploadCooldown::_lastUploadAt() { return lastUploadAt(); }
void LogUploadCooldown::setLastUploadAt(qint64 wallMs) { lastUploadAt() = wallMs; }

int LogUploadCooldown::secondsLeft() {
    if (!lastUploadAt()) return 0;
    // With kSeconds at 60, an upload 12400 ms ago has an age of 12 and leaves 48. One dated 30 s
    // ahead has an age of -30 and leaves 90.
    const qint64 left = kSeconds - wholeSeconds(AppClock::nowMs() - *lastUploadAt());
    return left > 0 ? int(left) : 0;
}

void LogUploadCooldown::resetForTests() { lastUploadAt().reset(); }

// ---- the header -----------------------------------------------------------------------

QString logSourceFileText() { return u"手机日志文件最近 40 分钟"_s; }
QString logSourceMemoryText(int lines) { return u"内存最近 %1 条(日志文件取不到)"_s.arg(lines); }

QString _feedbackHeader(const LogFeedback &feedback, const LogFeedbackContext &context, int lineCount,
                        const QString &sourceText) {
    // Read once, so the upload time and the estimated time of the problem are reckoned from the
    // same moment.
    const QDateTime now = AppClock::localNow();
    QStringList lines;
    lines << u"===== 上传信息 ====="_s;
    lines << u"上传时间: "_s + LogView::_fmtDateTime(now);
    lines << u"App 版本: "_s + orDash(context.appVersion) + u" (windows)"_s;
    lines << u"账号: "_s + orDash(context.username);
    lines << u"日志: "_s + QString::number(lineCount) + u" 条, "_s + sourceText;
    if (!context.device) {
        lines << u"当前设备: -"_s;
    } else {
        QString device = u"当前设备: "_s + context.device->name + u" ("_s + context.device->uid + u")"_s;
        if (!context.device->firmware.isEmpty()) device += u" 固件 "_s + context.device->firmware;
        lines << device;
    }
    lines << u"遇到问题: "_s + (feedback.problem ? u"是"_s : u"否"_s);
    if (feedback.problem) {
        QString when = u"发生时间: "_s + feedback.happened;
        // minutesAgo is an optional, so a stored 0 still prints a time, the upload time itself.
        // With 15 at 10:40 the line shows 10:25.
        if (feedback.minutesAgo)
            when += u"(约 "_s + LogView::_fmtDateTime(now.addSecs(-60LL * *feedback.minutesAgo), false) + u")"_s;
        lines << when;
        lines << u"问题类型: "_s + (feedback.types.isEmpty() ? u"-"_s : feedback.types.join(u"、"_s));
        if (feedback.types.contains(LogFeedbackForm::signalType())) {
            lines << u"信号情况: "_s + orDash(feedback.signalState);
            lines << u"发生地点: "_s + orDash(feedback.signalPlace);
            lines << u"持续多久: "_s + orDash(feedback.signalLost);
        }
        QString text = feedback.text;
        // Keeps the description on one header line: a line break between "a" and "b" becomes "a /
        // b".
        text.replace(u'\n', u" / "_s);
        lines << u"问题描述: "_s + orDash(text);
    }
    lines << u"===================="_s;
    return lines.join(u'\n');
}

// ---- the screen's state ---------------------------------------------------------------

LogViewPageState::LogViewPageState(View view, QObject *parent) : QObject(parent), _view(std::move(view)) {
    _cooldown = new ClockTimer(this);
    _cooldown->setInterval(1000);
    connect(_cooldown, &ClockTimer::timeout, this, [this] {
        // The timer stops before the signal goes out, so a listener reacting to the last tick
        // already sees cooldownTicking as false.
        if (!_mounted || LogUploadCooldown::secondsLeft() <= 0) _cooldown->stop();
        if (_mounted) emit changed();
    });
    // A screen opened while an earlier upload's cooldown still runs takes up the countdown.
    if (LogUploadCooldown::secondsLeft() > 0) _startCooldownTick();
}

LogViewPageState::~LogViewPageState() = default;

void LogViewPageState::dispose() {
    // Coroutines may finish after this; they read the flag before they touch the screen.
    _mounted = false;
    _cooldown->stop();
}

QString LogViewPageState::submitText() const {
    // Submitting takes precedence over the countdown in the label.
    if (_submitting) return ::tr(u"提交中…"_s);
    const int left = LogUploadCooldown::secondsLeft();
    if (left <= 0) return ::tr(u"提交故障报告"_s);
    return trf(u"{0} 秒后可再提交"_s, {left});
}

bool LogViewPageState::submitEnabled() const { return !_submitting && LogUploadCooldown::secondsLeft() <= 0; }

bool LogViewPageState::cooldownTicking() const { return _cooldown->isActive(); }

void LogViewPageState::_startCooldownTick() {
    _cooldown->stop();
    _cooldown->start();
}

void LogViewPageState::_message(const QString &text, qint64 durationMs) {
    // Dropped without a trace when the screen is gone or the view gave no callback.
    if (_mounted && _view.showMessage) _view.showMessage(text, durationMs);
}

void LogViewPageState::uploadToServer() { startDetached(_uploadToServer(QPointer<LogViewPageState>(this))); }
void LogViewPageState::saveAll() { startDetached(_saveAll(QPointer<LogViewPageState>(this))); }

QCoro::Task<> LogViewPageState::_saveAll(QPointer<LogViewPageState> self) {
    const QStringList lines = LogBuffer::snapshot();
    if (lines.isEmpty()) {
        if (self) self->_message(::tr(u"当前没有可保存的内容"_s), kDefaultMessageMs);
        co_return;
    }
    const QString path = QDir::toNativeSeparators(
        QDir(AppPaths::documentsDir()).filePath(u"applog_saved_"_s + LogView::fileStamp(AppClock::localNow()) + u".txt"_s));
    QString error;
    {
        // The result is not looked at: if the folder cannot be made, the open below fails and
        // supplies the error text.
        QDir().mkpath(AppPaths::documentsDir());
        // Writes to a temporary file and puts it in place on commit, so a failed save leaves no
        // half-written file under the final name.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            error = file.errorString();
        } else {
            // A failed write needs no check here, because QSaveFile remembers it and commit then
            // returns false.
            file.write(lines.join(u'\n').toUtf8());
            // QSaveFile::commit flushes and syncs before it renames.
            if (!file.commit()) error = file.errorString();
        }
    }
    if (!self || !self->_mounted) co_return;
    if (error.isEmpty()) {
        self->_message(trf(u"已保存 {0} 条 -> {1}"_s, {int(lines.size()), verbatim(path)}), kSavedMessageMs);
    } else {
        self->_message(trf(u"保存失败：{0}"_s, {verbatim(error)}), kDefaultMessageMs);
    }
}

// Carries one report from the button to the closing message. After each wait the page is tested
// before it is used, because it may have closed. Once the device request has started there are two
// ways to the end, a reply or an exception, and both wait for that request exactly once.
QCoro::Task<> LogViewPageState::_uploadToServer(QPointer<LogViewPageState> self) {
    // 1-3.
    if (!self || self->_submitting || LogUploadCooldown::secondsLeft() > 0) co_return;
    // Taken before the questionnaire opens, so the fallback holds the lines as they stood when the
    // user pressed the button.
    const QStringList snapshot = LogBuffer::snapshot();
    if (snapshot.isEmpty()) {
        self->_message(::tr(u"当前没有可提交的内容"_s), kDefaultMessageMs);
        co_return;
    }
    // Checked before the questionnaire so that nobody fills it in only to be turned away.
    if (!AppAuthApi::current() || AppAuthApi::current()->userToken().isEmpty()) {
        self->_message(::tr(u"请先登录后再提交"_s), kDefaultMessageMs);
        co_return;
    }
    // 4-6.
    const LogFeedbackContext context = LogFeedbackContextHook::read().value_or(LogFeedbackContext{});
    // The context was read just before this, so the report names the device that was current
    // before the questionnaire, even if another is chosen while it is open.
    if (!self->_view.askFeedback) co_return;
    QCoro::Task<std::optional<LogFeedback>> asking = self->_view.askFeedback();
    const std::optional<LogFeedback> feedback = co_await std::move(asking);
    // A second report may have started, or a cooldown begun, while the
    // questionnaire was open.
    if (!feedback || !self || !self->_mounted || self->_submitting || LogUploadCooldown::secondsLeft() > 0) co_return;
    // 7.
    QCoro::Task<std::optional<QStringList>> reading = FileLogger::recentLines();
    const std::optional<QStringList> fromFiles = co_await std::move(reading);
    if (!self || !self->_mounted) co_return;
    // Only a missing result falls back to the snapshot; a list that was read but is empty is used
    // as it is.
    const QStringList lines = fromFiles ? *fromFiles : snapshot;
    const QString source = fromFiles ? logSourceFileText() : logSourceMemoryText(int(snapshot.size()));
    // The session may have ended while the questionnaire was open or the
    // files were read (a sign-out, or the start-up clearing a token the
    // cloud no longer takes): checked again here, after the last wait, and
    // the token kept for the upload.
    const std::optional<AppUserSession> &signedIn = AppAuthApi::current();
    if (!signedIn || signedIn->userToken().isEmpty()) {
        self->_message(::tr(u"请先登录后再提交"_s), kDefaultMessageMs);
        co_return;
    }
    // A copy, because signedIn refers to the shared session, which can change during the waits
    // that follow.
    const QString userToken = signedIn->userToken();
    // 8-9.
    const QString header = _feedbackHeader(*feedback, context, int(lines.size()), source);
    // replace changes a string in place, so it works on a copy; the body below still needs the
    // line breaks.
    appPrint(u"[FEEDBACK] "_s + QString(header).replace(u'\n', u" | "_s));
    self->_submitting = true;
    emit self->changed();
    self->_message(::tr(u"正在提交故障报告…"_s), kDefaultMessageMs);
    // 10. Joined after the upload, whatever its end.
    QCoro::Task<int> devicesAsked = countDevicesAsked();
    const int lineCount = int(lines.size());
    const bool problem = feedback->problem;
    QString failure;
    // Also records whether devicesAsked has been joined, since the moved task must not be awaited
    // a second time.
    std::optional<int> sentCount;
    try {
        // 11.
        const std::optional<QString> uid =
            context.device ? std::optional<QString>(context.device->uid) : std::nullopt;
        const std::optional<QString> note = problem ? std::optional<QString>(u"feedback"_s) : std::nullopt;
        QNetworkRequest request(buildAppLogUploadUri(note, uid));
        request.setRawHeader("Authorization", "Bearer " + userToken.toUtf8());
        request.setRawHeader("Content-Type", "text/plain; charset=utf-8");
        // The header has no closing line break of its own, so one is added between it and the log
        // lines.
        const QByteArray body = (header + u'\n' + lines.join(u'\n')).toUtf8();
        QCoro::Task<CloudReply> sending =
            CloudHttp::send(DeviceStorageApi::_client(), "POST", request, body, kUploadTimeoutMs);
        const CloudReply reply = co_await std::move(sending);
        // 12.
        const int sent = co_await std::move(devicesAsked);
        sentCount = sent;
        appPrint(u"[LOGUP] App 日志上传 %1 条 status=%2 device_sent=%3"_s.arg(lineCount).arg(reply.status).arg(sent));
        // 13.
        const qint64 now = AppClock::nowMs();
        // Any reply starts the cooldown, an error status included. An exception before this point
        // leaves it untouched, and the user may try again at once.
        LogUploadCooldown::setLastUploadAt(now);
        if (reply.status == 429) {
            // The usual wait applies when the reply has no readable retry_after.
            int r = LogUploadCooldown::kSeconds;
            const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
            if (doc.isObject()) {
                bool ok = false;
                const int parsed = jsonText(doc.object().value(u"retry_after"_s)).toInt(&ok);
                if (ok) r = parsed;
            }
            // Moves the stored time so that secondsLeft yields r. With kSeconds at 60, r = 20
            // stores a moment 40 s ago and leaves 20; r = 90 stores one 30 s ahead and leaves 90.
            LogUploadCooldown::setLastUploadAt(now - qint64(LogUploadCooldown::kSeconds - r) * 1000);
        }
        // 14.
        if (!self || !self->_mounted) co_return;
        self->_submitting = false;
        // The cooldown is stored and the flag cleared before the signal, so a listener reading
        // submitText gets the countdown.
        self->_startCooldownTick();
        emit self->changed();
        // 15.
        if (self->_view.hideMessage) self->_view.hideMessage();
        if (reply.status == 200) {
            QJsonParseError parseError{};
            const QJsonDocument doc = QJsonDocument::fromJson(reply.body, &parseError);
            // Throwing leads to the failure message below. sentCount is already set, so the device
            // request is not awaited again.
            if (parseError.error != QJsonParseError::NoError)
                throw std::runtime_error(u"reply is not JSON: %1"_s.arg(parseError.errorString()).toStdString());
            // Valid JSON that is not an object, such as an array, becomes an empty object and ends
            // in the success text without name or number.
            const QJsonObject object = doc.isObject() ? doc.object() : QJsonObject();
            const QString name = jsonText(object.value(u"name"_s));
            const QString ticket = jsonText(object.value(u"ticket_id"_s));
            // Runs on its own, so the message does not wait for the refresh. The lambda captures
            // nothing, so the coroutine needs nothing from the closure after it is gone.
            if (!ticket.isEmpty()) startDetached([]() -> QCoro::Task<> { co_await FeedbackApi::refresh(); }());
            QString text;
            if (!problem) {
                text = (name.isEmpty() ? ::tr(u"已提交"_s) : trf(u"已提交：{0}"_s, {verbatim(name)})) + deviceNote(sent);
            } else if (!ticket.isEmpty()) {
                text = trf(u"故障报告已提交（编号 {0}），处理结果会在「我的」→「客服与反馈」中通知您"_s, {verbatim(ticket)});
            } else {
                text = ::tr(u"故障报告已提交，我们会尽快分析"_s) + deviceNote(sent);
            }
            self->_message(text, problem ? kProblemMessageMs : kPlainMessageMs);
        } else if (reply.status == 429) {
            // Read after the cooldown was adjusted, so the message shows the wait the server asked
            // for.
            self->_message(trf(u"提交太频繁，请 {0} 秒后再试"_s, {LogUploadCooldown::secondsLeft()}), kDefaultMessageMs);
        } else {
            self->_message(trf(u"故障报告提交失败(HTTP {0}){1}"_s, {reply.status, verbatim(deviceNote(sent))}),
                           kDefaultMessageMs);
        }
        co_return;
    } catch (...) {
        // Handled below: a coroutine may not wait inside a handler.
        failure = errorMessage(std::current_exception());
    }
    // 17.
    if (!sentCount) sentCount = co_await std::move(devicesAsked);
    const int sent = *sentCount;
    appPrint(u"[LOGUP] App 日志上传失败 %1 条 err=%2 device_sent=%3"_s.arg(lineCount).arg(failure).arg(sent));
    // The failure has been logged by now, so a closed screen loses only the message.
    if (!self || !self->_mounted) co_return;
    self->_submitting = false;
    emit self->changed();
    if (self->_view.hideMessage) self->_view.hideMessage();
    self->_message(trf(u"故障报告提交失败：{0}{1}"_s, {verbatim(failure), verbatim(deviceNote(sent))}), kDefaultMessageMs);
}
