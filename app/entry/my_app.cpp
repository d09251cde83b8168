#include "entry/my_app.h"

#include "core/app_clock.h"
#include "core/app_lifecycle.h"
#include "core/l10n.h"
#include "screens/signin/privacy_consent_gate.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <QVBoxLayout>

#include <utility>

namespace {

// Feeds the application's lifecycle source from what the platform says of
// the application and of the window the root screen sits in: focus gives
// resumed or inactive, a minimised or hidden window paused, and closing the
// window (or the end of the event loop) detached.
class LifecycleFeed : public QObject {
public:
    explicit LifecycleFeed(QWidget *root) : QObject(root), _root(root) {
        root->installEventFilter(this);
        auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
        if (app) {
            connect(app, &QGuiApplication::applicationStateChanged, this,
                    [](Qt::ApplicationState state) { AppLifecycle::source().noteApplicationState(state); });
        }
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                [] { AppLifecycle::source().noteWindowClosing(); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // The root is put into its window after it was made: the window is
        // known once the root is first shown.
        if (watched == _root && event->type() == QEvent::Show && !_window) {
            _window = _root->window();
            if (_window != _root) _window->installEventFilter(this);
        }
        if (_window && watched == _window) {
            switch (event->type()) {
            case QEvent::WindowStateChange:
            case QEvent::Show:
            case QEvent::Hide:
                AppLifecycle::source().noteWindowInBackground(_window->isMinimized() || !_window->isVisible());
                break;
            case QEvent::Close:
                AppLifecycle::source().noteWindowClosing();
                break;
            default:
                break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget *_root;
    QPointer<QWidget> _window;
};

// Runs its work once: at the first paint of any widget of `window`, or when
// its timer ends. `drawn` hears of the paint.
class FirstFrameWork : public QObject {
public:
    FirstFrameWork(QWidget *window, std::function<void()> work, qint64 waitMs, std::function<void()> drawn)
        : QObject(window), _window(window), _work(std::move(work)), _drawn(std::move(drawn)) {
        qApp->installEventFilter(this);
        ClockTimer::singleShot(waitMs, this, [this] { run(); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->window() == _window) {
            if (_drawn) std::exchange(_drawn, {})();
            // After the paint, not in it: the frame goes out first.
            QMetaObject::invokeMethod(this, [this] { run(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void run() {
        if (!_work) return;
        qApp->removeEventFilter(this);
        std::exchange(_work, {})();
        deleteLater();
    }
    QWidget *_window;
    std::function<void()> _work;
    std::function<void()> _drawn;
};

// The locale of each interface language, in the order they are offered.
QLocale localeOf(AppLanguage language) {
    switch (language) {
    case AppLanguage::zhHans: return QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    case AppLanguage::zhHant: return QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan);
    case AppLanguage::en: break;
    }
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

// Qt's own texts (the context menu of a text field, standard buttons) follow
// the interface language: its translations are loaded for the locale, where
// the system has them.
void applyLocale(QWidget *root, AppLanguage language) {
    const QLocale locale = localeOf(language);
    QLocale::setDefault(locale);
    root->setLocale(locale);
    static QTranslator *qtTexts = nullptr;
    if (qtTexts) {
        QCoreApplication::removeTranslator(qtTexts);
        delete qtTexts;
        qtTexts = nullptr;
    }
    if (language == AppLanguage::en) return;
    auto *translator = new QTranslator;
    if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
        qtTexts = translator;
    } else {
        delete translator;
    }
}

MyApp::SignInGateFactory &signInGate() {
    static MyApp::SignInGateFactory make;
    return make;
}

// The consent gates of the roots that exist.
QList<QPointer<PrivacyConsentGate>> &consentGates() {
    static QList<QPointer<PrivacyConsentGate>> gates;
    return gates;
}

}  // namespace

void MyApp::setSignInGate(SignInGateFactory make) {
    signInGate() = std::move(make);
    consentGates().removeAll(nullptr);
    for (const QPointer<PrivacyConsentGate> &gate : consentGates()) gate->showChildIfAgreed();
}

MyApp::MyApp(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MyApp"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The sign-in gate is made only once the user has agreed: nothing of the
    // account is read or sent before.
    auto *gate = new PrivacyConsentGate([]() -> QWidget * { return signInGate() ? signInGate()() : nullptr; });
    consentGates().removeAll(nullptr);
    consentGates().append(gate);
    layout->addWidget(new Navigator(gate, this));
    AppTheme::fillBackground(this, AppTheme::surface());
    new LifecycleFeed(this);
    applyLocale(this, L10n::current());
    connect(&L10n::notifier(), &L10nNotifier::languageChanged, this,
            [this](AppLanguage language) { applyLocale(this, language); });
    // Every open screen lives below the root: a change of language reaches
    // each of them in place.
    L10n::rebuildOnLanguageChange(this);
}

void MyApp::afterFirstFrame(std::function<void()> work) {
    // Work asked for once the frame is out (the app library's start-up is)
    // need not wait for another.
    if (_drawn) {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
        return;
    }
    new FirstFrameWork(window(), std::move(work), kFirstFrameWaitMs,
                       [root = QPointer<MyApp>(this)] {
                           if (root) root->_drawn = true;
                       });
}
