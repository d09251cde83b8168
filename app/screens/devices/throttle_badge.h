#pragma once

#include "screens/widgets/answer_dialog.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;

// The speed-limit badge of a device card: a ring around a speedometer and
// the reduced speed; a tap explains it in a dialog.
class ThrottleBadge : public QWidget {
    Q_OBJECT
public:
    explicit ThrottleBadge(QString speedText, QWidget *parent = nullptr);
    const QString &speedText() const { return _speedText; }
    // The explanation, translated.
    static QString explain(const QString &speedText);

    // The ring and the speed text share this orange.
    static QColor colour();
    // The speed text beside the ring; null when there is none.
    QLabel *speedLabel() const { return _label; }
    // The explanation open now, if any.
    QDialog *explainDialog() const { return _dialog; }

signals:
    void tapped();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _showExplain();
    QString _speedText;
    QLabel *_label = nullptr;
    bool _pressed = false;
    QPointer<QDialog> _dialog;
};

// "已降速": why the device is slow, with one answer that closes it.
class ThrottleExplainDialog : public AnswerDialog {
    Q_OBJECT
public:
    explicit ThrottleExplainDialog(QString speedText, QWidget *parent = nullptr);
    QPushButton *okButton() const { return _default; }

protected:
    void retranslate() override;

private:
    QString _speedText;
};
