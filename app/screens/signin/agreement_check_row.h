#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include <functional>

// The round tick box of the agreement row: 32 × 32, orange with a white tick
// when ticked. It keeps no value of its own: a click or Space asks for the
// opposite of what it shows (clicked), and the owner sets what it shows.
class CircleCheckBox : public QAbstractButton {
    Q_OBJECT
public:
    explicit CircleCheckBox(QWidget *parent = nullptr);
    bool ticked() const { return _ticked; }
    void setTicked(bool ticked);
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _ticked = false;
};

// The row in which the user ticks that they have read and agree to the two
// documents: a round tick box, then small grey text with links to the user
// agreement and the privacy policy. The owner holds the value: the row
// reports the wanted value to the callback and shows what setChecked gives
// it. A click on the text outside the links reports the opposite of the
// current value; the links push the documents and leave the value alone.
class AgreementCheckRow : public QWidget {
    Q_OBJECT
public:
    AgreementCheckRow(bool checked, std::function<void(bool)> onChanged, QWidget *parent = nullptr);

    bool checked() const { return _checked; }
    void setChecked(bool checked);

    CircleCheckBox *checkBox() const { return _box; }
    QLabel *textLabel() const { return _text; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void _open(const QString &link);
    void report(bool value);
    void retranslate();

    bool _checked;
    std::function<void(bool)> _onChanged;
    CircleCheckBox *_box = nullptr;
    QLabel *_text = nullptr;
};

// Pushes the document a link names ("terms" or "privacy") from `from`.
void openAgreementDocument(QWidget *from, const QString &link);
