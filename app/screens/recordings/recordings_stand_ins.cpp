#include "screens/recordings/recordings_stand_ins.h"

#include "core/app_log.h"
#include "core/l10n.h"
#include "screens/devices/hotspot_pair_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

QCoro::Task<bool> showHotspotPairDialog(QWidget *from, QString uid) {
    // The compact pairing dialog is not there yet: the pairing screen
    // stands in for it.
    appPrint(u"[LOCAL] hotspot pairing opens the pairing screen uid="_s + uid);
    if (from) Navigator::pushFrom(from, new HotspotPairPage);
    co_return false;
}

MediaGroupPlaybackPage::MediaGroupPlaybackPage(QWidget *parent) : QWidget(parent) {
    setObjectName(u"MediaGroupPlaybackPage"_s);
    QScrollArea *scroll = AppTopBar::framePage(this, u"同步回放"_s, true, AppTheme::background());
    _body = new QWidget;
    new QVBoxLayout(_body);
    scroll->setWidget(_body);
}

void MediaGroupPlaybackPage::setConfig(Config config) {
    _config = std::move(config);
    auto *layout = static_cast<QVBoxLayout *>(_body->layout());
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    auto *title = new QLabel(_config.title, _body);
    title->setObjectName(u"groupPlaybackTitle"_s);
    title->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::DemiBold));
    layout->addWidget(title);
    for (const auto &[camera, file] : _config.group.files) {
        auto *line = new QLabel(teslaCameraLabel(camera) + u"  "_s + file.section(u'/', -1), _body);
        line->setObjectName(u"groupPlaybackCamera"_s);
        layout->addWidget(line);
    }
    for (const PlaybackSibling &sibling : _config.siblings) {
        auto *button = new QPushButton(sibling.title + u"  ·  "_s + sibling.subtitle, _body);
        button->setObjectName(u"groupPlaybackSibling"_s);
        button->setProperty("siblingKey", sibling.key);
        button->setCheckable(true);
        button->setChecked(sibling.key == _config.currentKey);
        const QString key = sibling.key;
        const bool downloaded = sibling.downloaded;
        connect(button, &QPushButton::clicked, this, [this, key, downloaded] {
            const auto &f = downloaded ? _config.onPlay : _config.onDownloadThenPlay;
            if (f) f(key);
        });
        layout->addWidget(button);
    }
    layout->addStretch(1);
}

void MediaGroupPlaybackPage::finish() {
    if (_config.onFinished) _config.onFinished();
}
