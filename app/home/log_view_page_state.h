#pragma once

// The log view without its widgets: what its buttons say, the report's
// header, the cooldown shared by every log view of the process, saving the
// lines and submitting a fault report. The view (LogViewPage) draws it and
// hands in what only a view can do: ask the questionnaire, show and hide a
// message.

#include "home/log_feedback_context.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ClockTimer;

// The questionnaire's answer.
struct LogFeedback {
    bool problem = false;
    // Minutes before now of the chosen time; 0 when none was chosen; none in
    // the no-problem answer.
    std::optional<int> minutesAgo{};
    QString happened{};     // the chosen time's label, "没选" when none
    QStringList types{};    // in the order of the type table
    QString text{};         // the description, trimmed
    QString signalState{};  // the three signal fields only with "信号差/掉线"
    QString signalPlace{};
    QString signalLost{};

    static LogFeedback noProblem() { return {}; }
    bool operator==(const LogFeedback &) const = default;
};

// The questionnaire's choices and answers, without its widgets. The stored
// values are the Simplified Chinese labels, whatever the display language.
class LogFeedbackForm {
public:
    struct TimeChoice {
        QString label;
        int minutes;
    };
    static const QList<TimeChoice> &times();
    static const QStringList &problemTypes();
    static const QStringList &signalStates();
    static const QStringList &durations();
    static QString signalType();  // "信号差/掉线"

    static constexpr int kPlaceMaxLength = 50;
    static constexpr int kTextMaxLength = 300;

    bool _problem = true;
    int _whenIndex = -1;
    QSet<QString> _types{};
    QString _text{};
    QString _place{};
    int _signalIndex = -1;
    int _lostIndex = -1;

    // Tapping the chosen chip again clears the choice.
    void tapTime(int index) { _whenIndex = _whenIndex == index ? -1 : index; }
    void tapSignal(int index) { _signalIndex = _signalIndex == index ? -1 : index; }
    void tapDuration(int index) { _lostIndex = _lostIndex == index ? -1 : index; }
    void toggleType(const QString &type);
    // Whether the signal questions are asked.
    bool asksSignal() const { return _types.contains(signalType()); }

    LogFeedback _submit() const;
};

// When the last report had its answer, on the application clock, for every
// log view of the process: leaving and reopening the screen does not end the
// cooldown.
class LogUploadCooldown final {
public:
    LogUploadCooldown() = delete;
    static constexpr int kSeconds = 60;

    static std::optional<qint64> _lastUploadAt();
    static void setLastUploadAt(qint64 wallMs);
    // 60 minus the whole seconds since the last answer; 0 when none.
    static int secondsLeft();
    static void resetForTests();
};

// The text above the lines of a report, which the cloud reads: the upload
// time, version, account, how many lines and from where, the device, and the
// questionnaire's answers (only those a problem has; the signal answers only
// with "信号差/掉线"). Reads the clock once.
QString _feedbackHeader(const LogFeedback &feedback, const LogFeedbackContext &context, int lineCount,
                        const QString &sourceText);
QString logSourceFileText();
QString logSourceMemoryText(int lines);

class LogViewPageState : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kUploadTimeoutMs = 180'000;
    static constexpr qint64 kSavedMessageMs = 6'000;
    static constexpr qint64 kProblemMessageMs = 8'000;
    static constexpr qint64 kPlainMessageMs = 6'000;
    // Messages without a time of their own.
    static constexpr qint64 kDefaultMessageMs = 0;
    // The list follows its end while it is within this many pixels of it.
    static constexpr int kFollowSlackPx = 40;

    struct View {
        // The questionnaire; none when it was dismissed.
        std::function<QCoro::Task<std::optional<LogFeedback>>()> askFeedback;
        // `durationMs` 0: the default time.
        std::function<void(const QString &text, qint64 durationMs)> showMessage;
        std::function<void()> hideMessage;
    };

    explicit LogViewPageState(View view, QObject *parent = nullptr);
    ~LogViewPageState() override;

    // The screen is closing: no more updates, the cooldown tick and the log
    // listener stop. An upload still running goes on without its screen.
    void dispose();
    bool mounted() const { return _mounted; }

    bool submitting() const { return _submitting; }
    QString submitText() const;
    bool submitEnabled() const;
    bool cooldownTicking() const;

    // Both run detached; the returned task is for tests that wait.
    static QCoro::Task<> _uploadToServer(QPointer<LogViewPageState> self);
    static QCoro::Task<> _saveAll(QPointer<LogViewPageState> self);
    void uploadToServer();
    void saveAll();

signals:
    // What the buttons show changed: a report started or ended, the countdown ticked.
    void changed();

private:
    void _startCooldownTick();
    void _message(const QString &text, qint64 durationMs);
    View _view;
    bool _mounted = true;
    bool _submitting = false;
    ClockTimer *_cooldown = nullptr;
};
