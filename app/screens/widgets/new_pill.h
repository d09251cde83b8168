#pragma once

#include <QLabel>

// The small red label that marks a new entry in a list. `text` is a source
// text: it is shown through tr, again after every language change.
class NewPill : public QLabel {
    Q_OBJECT
public:
    explicit NewPill(QString text, QWidget *parent = nullptr);
    const QString &source() const { return _source; }
    // The space kept free on the pill's right.
    static constexpr int kSpaceAfter = 6;

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    QString _source;
};
