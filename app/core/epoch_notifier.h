#pragma once

#include <QObject>
#include <QtGlobal>

#include <atomic>

// An integer that screens watch: a change is announced, the data is read
// again from wherever it lives.
class EpochNotifier : public QObject {
    Q_OBJECT
public:
    explicit EpochNotifier(QObject *parent = nullptr) : QObject(parent) {}
    qint64 value() const { return _value.load(); }
    // Raises the value by one and announces it.
    void bump() { emit changed(_value.fetch_add(1) + 1); }
    void set(qint64 v) {
        if (_value.exchange(v) != v) emit changed(v);
    }

signals:
    void changed(qint64 value);

private:
    std::atomic<qint64> _value{0};
};
