#include "core/my_app.h"

#include "core/l10n.h"

#include <QLabel>
#include <QVBoxLayout>

MyApp::MyApp(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MyApp"));
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Veyra"), this);
    title->setObjectName(QStringLiteral("rootTitle"));
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSize(28);
    font.setBold(true);
    title->setFont(font);
    layout->addStretch();
    layout->addWidget(title);
    layout->addStretch();
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
    // Every open screen lives below the root: a change of language reaches
    // each of them in place.
    L10n::rebuildOnLanguageChange(this);
}
