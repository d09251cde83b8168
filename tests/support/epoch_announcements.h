/*
 * Ties a counter to an EpochNotifier's changed signal; the handler shares ownership of the
 * counter, and the destructor disconnects it.
 */
#pragma once

#include "core/epoch_notifier.h"

#include <QObject>

#include <memory>

// Counts the announcements of one notifier.
struct Announcements {
    std::shared_ptr<int> count = std::make_shared<int>(0);
    QMetaObject::Connection connection;
    explicit Announcements(EpochNotifier &n) {
        connection = QObject::connect(&n, &EpochNotifier::changed, [c = count](qint64) { ++*c; });
    }
    ~Announcements() { QObject::disconnect(connection); }
    int operator()() const { return *count; }
};
