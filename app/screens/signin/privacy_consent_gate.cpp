#include "screens/signin/privacy_consent_gate.h"

#include "core/app_log.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "screens/signin/agreement_check_row.h"
#include "screens/signin/agreement_page_text.h"
#include "screens/widgets/app_logo_box.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/card_shadow.h"
#include "screens/widgets/wrapped_rich_label.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

PrivacyConsentGate::QuitHandler &quitHandler() {
    static PrivacyConsentGate::QuitHandler quit;
    return quit;
}

void quitApp(int code) {
    if (quitHandler()) {
        quitHandler()(code);
        return;
    }
    // The host ends the process as soon as the loop returns.
    QCoreApplication::exit(code);
}

// The agreement screen re-applies its texts on a change of language, also
// when the gate itself is the root that the change is announced to.
class AgreementScreen : public QWidget {
public:
    AgreementScreen(std::function<void()> retranslate, QWidget *parent)
        : QWidget(parent), _retranslate(std::move(retranslate)) {}

protected:
    void changeEvent(QEvent *event) override {
        if (event->type() == QEvent::LanguageChange && _retranslate) _retranslate();
        QWidget::changeEvent(event);
    }

private:
    std::function<void()> _retranslate;
};

void settleLayout() {
    // The screens put their pages in scroll areas, and a scroll area learns
    // how high its page is for its width only in a layout pass of its own.
    // Left to the event loop, the window's first frame showed the agreement
    // squeezed into the window's height (its text one line high under the
    // logo), or the sign-in page with a scroll bar, and the next frame the
    // page as it stays. Settled here, the first frame is the page.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

}  // namespace

void PrivacyConsentGate::setQuitHandler(QuitHandler quit) { quitHandler() = std::move(quit); }
void PrivacyConsentGate::resetForTests() { quitHandler() = nullptr; }

qint64 PrivacyConsentGate::storedVersion() {
    try {
        return Prefs::getInt(kConsentVersionKey).value_or(0);
    } catch (const std::exception &) {
        // An unreadable store counts as never accepted.
        return 0;
    }
}

PrivacyConsentGate::PrivacyConsentGate(ChildFactory makeChild, QWidget *parent)
    : QWidget(parent), _makeChild(std::move(makeChild)) {
    setObjectName(u"PrivacyConsentGate"_s);
    AppTheme::fillBackground(this, AppTheme::surface());
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    _blank = new QWidget(this);
    _blank->setObjectName(u"consentReading"_s);
    AppTheme::fillBackground(_blank, AppTheme::surface());
    _stack->addWidget(_blank);
    // Read once the gate is up, so the window appears at once.
    QMetaObject::invokeMethod(this, &PrivacyConsentGate::_load, Qt::QueuedConnection);
}

void PrivacyConsentGate::_load() {
    const qint64 version = storedVersion();
    _accepted = isAccepted(version);
    if (*_accepted) {
        showChild();
    } else {
        buildAgreement();
        _stack->setCurrentWidget(_agreement);
        if (isVisible()) _agreeButton->setFocus(Qt::OtherFocusReason);
        settleLayout();
        // Test-only: the program refuses by itself, "不同意" then "退出应用",
        // so a test of the whole program can see how the process ends.
        if (qEnvironmentVariableIsSet("RAVO_TEST_REFUSE_CONSENT")) {
            QTimer::singleShot(0, this, [this] {
                if (_disagreeButton) _disagreeButton->click();
                if (auto *dialog = qobject_cast<ConsentDisagreeDialog *>(_dialog.data())) dialog->quitButton()->click();
            });
        }
    }
}

void PrivacyConsentGate::showChild() {
    if (!_child && _makeChild) {
        _child = _makeChild();
        if (_child) _stack->addWidget(_child);
    }
    if (_child) {
        _stack->setCurrentWidget(_child);
        if (isVisible()) _child->setFocus(Qt::OtherFocusReason);
        settleLayout();
    } else {
        _stack->setCurrentWidget(_blank);
    }
    if (_agreement) {
        // There is no way back to the agreement screen during a run.
        _stack->removeWidget(_agreement);
        _agreement->deleteLater();
        _agreement = nullptr;
        _title = nullptr;
        _text = nullptr;
        _agreeButton = nullptr;
        _disagreeButton = nullptr;
    }
}

void PrivacyConsentGate::showChildIfAgreed() {
    if (_accepted.value_or(false) && !_child) showChild();
}

void PrivacyConsentGate::buildAgreement() {
    _agreement = new AgreementScreen([this] { retranslate(); }, this);
    _agreement->setObjectName(u"agreementScreen"_s);
    AppTheme::fillBackground(_agreement, AppTheme::background());
    auto *outer = new QVBoxLayout(_agreement);
    outer->setContentsMargins(0, 0, 0, 0);

    auto *scroll = new QScrollArea(_agreement);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AppTheme::fillBackground(scroll->viewport(), AppTheme::background());
    outer->addWidget(scroll);

    auto *canvas = new QWidget;
    AppTheme::fillBackground(canvas, AppTheme::background());
    // Centred both ways with stretches, not alignment: an aligned item would
    // be given its plain size hint and lose the height its wrapped text needs.
    auto *middle = new QVBoxLayout(canvas);
    middle->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl);
    auto *centre = new QHBoxLayout;
    middle->addStretch(1);
    middle->addLayout(centre);
    middle->addStretch(1);

    auto *card = new QFrame(canvas);
    card->setObjectName(u"agreementCard"_s);
    card->setMaximumWidth(420);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    card->setStyleSheet(u"QFrame#agreementCard { background: white; border-radius: %1px; }"_s.arg(AppTheme::kCardRadius));
    CardShadow::attach(card, {AppTheme::kCardRadius, 28, 6, QColor(0x1F, 0x23, 0x29, 36)});

    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(28, 32, 28, 20);
    column->setSpacing(0);

    auto *logo = new AppLogoBox(64, card);
    column->addWidget(logo, 0, Qt::AlignHCenter);
    column->addSpacing(AppTheme::kSpaceL);

    _title = new QLabel(card);
    _title->setObjectName(u"agreementTitle"_s);
    _title->setAlignment(Qt::AlignCenter);
    _title->setWordWrap(true);
    _title->setFont(AppTheme::font(20, QFont::Bold));
    _title->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    column->addWidget(_title);
    column->addSpacing(AppTheme::kSpaceL);

    _text = new WrappedRichLabel(card);
    _text->setObjectName(u"agreementText"_s);
    _text->setTextFormat(Qt::RichText);
    _text->setFont(AppTheme::font(14));
    _text->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(_text, &QLabel::linkActivated, this, [this](const QString &link) { _open(link); });
    column->addWidget(_text);
    column->addSpacing(AppTheme::kSpaceXl);

    _agreeButton = new QPushButton(card);
    _agreeButton->setObjectName(u"agreeButton"_s);
    AppTheme::stylePrimaryButton(_agreeButton, 46);
    _agreeButton->setDefault(true);
    connect(_agreeButton, &QPushButton::clicked, this, [this] { _agree(); });
    column->addWidget(_agreeButton);
    column->addSpacing(AppTheme::kSpaceS);

    _disagreeButton = new QPushButton(card);
    _disagreeButton->setObjectName(u"disagreeButton"_s);
    AppTheme::styleTextButton(_disagreeButton);
    connect(_disagreeButton, &QPushButton::clicked, this, [this] { _disagree(); });
    column->addWidget(_disagreeButton, 0, Qt::AlignHCenter);

    centre->addStretch(1);
    centre->addWidget(card, 100);
    centre->addStretch(1);
    scroll->setWidget(canvas);
    _stack->addWidget(_agreement);
    // Tab order: the two links in the text, agree, disagree.
    setTabOrder(_text, _agreeButton);
    setTabOrder(_agreeButton, _disagreeButton);
    retranslate();
    // The keyboard starts on the main action.
    _agreeButton->setFocus(Qt::OtherFocusReason);
}

void PrivacyConsentGate::retranslate() {
    if (!_agreement) return;
    const AgreementPageTexts texts = agreementPageTexts([](const QString &source) { return ::tr(source); });
    _title->setText(texts.title);
    _text->setText(texts.html);
    _agreeButton->setText(texts.agree);
    _disagreeButton->setText(texts.disagree);
}

void PrivacyConsentGate::_agree() {
    try {
        Prefs::setInt(kConsentVersionKey, kConsentVersion);
    } catch (const std::exception &) {
        // The user is let in for this run; the next start asks again.
    }
    appPrint(u"[PRIVACY] 用户同意隐私政策 v"_s + QString::number(kConsentVersion));
    _accepted = true;
    showChild();
}

void PrivacyConsentGate::_disagree() {
    if (_dialog) {
        _dialog->raise();
        return;
    }
    auto *dialog = new ConsentDisagreeDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _dialog = dialog;
    connect(dialog, &QDialog::finished, this, [](int result) {
        if (result != QDialog::Accepted) return;  // "再看看": the agreement screen stays
        appPrint(u"[PRIVACY] 用户不同意隐私政策,退出"_s);
        quitApp(0);
    });
    dialog->open();
}

void PrivacyConsentGate::_open(const QString &link) { openAgreementDocument(this, link); }

ConsentDisagreeDialog::ConsentDisagreeDialog(QWidget *parent)
    : AnswerDialog(u"consentDisagreeDialog"_s, 400, parent) {
    _plain->setObjectName(u"quitButton"_s);
    _default->setObjectName(u"stayButton"_s);
    connect(_plain, &QPushButton::clicked, this, &QDialog::accept);
    connect(_default, &QPushButton::clicked, this, &QDialog::reject);
    _default->setFocus();
    retranslate();
}

void ConsentDisagreeDialog::retranslate() {
    setTexts(::tr(u"温馨提示"_s),
             ::tr(u"Veyra需要处理您的手机号、设备编号等必要信息才能提供远程查看和下载视频的服务。如果您不同意《隐私政策》,将无法使用本 App。"_s),
             ::tr(u"退出应用"_s), ::tr(u"再看看"_s));
}
