#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class AppTopBar;

// A full-width white row that opens something: the title and a chevron.
// Enter, Space and a click open it.
class AboutDocRow : public QWidget {
    Q_OBJECT
public:
    AboutDocRow(QString titleSource, QWidget *parent = nullptr);
    QLabel *titleLabel() const { return _title; }

signals:
    void activated();

protected:
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QString _titleSource;
    QLabel *_title = nullptr;
    bool _pressed = false;
};

// The about screen: logo, product name and version, the two legal documents
// and the licence notices, and at the bottom the maker's name and the site
// registration number.
class AboutPage : public QWidget {
    Q_OBJECT
public:
    // `version` empty hides the version line.
    explicit AboutPage(QString version, QWidget *parent = nullptr);

    const QString &version() const { return _version; }
    AboutDocRow *termsRow() const { return _terms; }
    AboutDocRow *privacyRow() const { return _privacy; }
    AboutDocRow *licencesRow() const { return _licences; }
    // Null when the version is empty.
    QLabel *versionLabel() const { return _versionLabel; }

private:
    QString _version;
    QLabel *_versionLabel = nullptr;
    AboutDocRow *_terms = nullptr;
    AboutDocRow *_privacy = nullptr;
    AboutDocRow *_licences = nullptr;
};

// The licence notices of the parts the application is built from: every
// entry of the licence registry (the eye artwork's among them), the
// character map of Traditional Chinese and the UI toolkit.
class LicencesPage : public QWidget {
    Q_OBJECT
public:
    explicit LicencesPage(QWidget *parent = nullptr);
    // The notices shown, in order: packages line and text of each.
    static QList<std::pair<QString, QString>> notices();
};
