#pragma once

#include <QString>
#include <QWidget>

// The speed-limit badge of a device card: a ring around a speedometer and
// the reduced speed; a tap explains it in a dialog.
class ThrottleBadge : public QWidget {
    Q_OBJECT
public:
    explicit ThrottleBadge(QString speedText, QWidget *parent = nullptr);
    const QString &speedText() const { return _speedText; }
    // The explanation, translated.
    static QString explain(const QString &speedText);

signals:
    void tapped();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void _showExplain();
    QString _speedText;
};
