#include "core/my_app.h"

#include "core/l10n.h"
#include "screens/app_theme.h"
#include "screens/navigator.h"
#include "screens/privacy_consent_gate.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

// What the consent gate lets through to until the sign-in gate takes its
// place.
QWidget *makeSignedOutPlaceholder() {
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    auto *title = new QLabel(QStringLiteral("Veyra"), page);
    title->setObjectName(QStringLiteral("rootTitle"));
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSize(28);
    font.setBold(true);
    title->setFont(font);
    layout->addStretch();
    layout->addWidget(title);
    layout->addStretch();
    return page;
}

}  // namespace

MyApp::MyApp(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MyApp"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new Navigator(new PrivacyConsentGate(makeSignedOutPlaceholder), this));
    AppTheme::fillBackground(this, AppTheme::surface());
    // Every open screen lives below the root: a change of language reaches
    // each of them in place.
    L10n::rebuildOnLanguageChange(this);
}
