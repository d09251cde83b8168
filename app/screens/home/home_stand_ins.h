#pragma once

// Small screens that hold the places of the home screen's sections and pages
// whose full screens come later: they take the arguments the full screens
// will take and show, briefly, what they are for.

#include "models/app_settings_store.h"
#include "models/device_item.h"
#include "models/device_member.h"
#include "models/device_storage_source.h"
#include "screens/recordings/media_filelist_page.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

// A row of cards wider than its room: it scrolls sideways by the wheel or by
// dragging, without a scroll bar of its own (arrows on a row of cards cut
// the last card and read as part of it). A drag that moves a card's press
// away scrolls instead of tapping the card.
class SideScrollStrip : public QScrollArea {
    Q_OBJECT
public:
    explicit SideScrollStrip(QWidget *parent = nullptr);
    // The row's widget; buttons in it are watched for drags when added
    // through `watch`.
    void setRow(QWidget *row);
    void watch(QWidget *child);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool _tracking = false;
    bool _dragging = false;
    int _pressX = 0;
    int _startValue = 0;
};

