#pragma once

#include <QLabel>

// The small red label that marks a new entry in a list.
class NewPill : public QLabel {
    Q_OBJECT
public:
    explicit NewPill(QString text, QWidget *parent = nullptr);
};
