#pragma once

#include "core/licence_registry.h"

#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class AppTopBar;

// A full-width white row that opens something: the title and a chevron.
// Enter, Space and a click open it.
class AboutDocRow : public QWidget {
    Q_OBJECT
public:
    AboutDocRow(QString titleSource, QWidget *parent = nullptr);
    // A row titled with a name shown as written in every language (a
    // library's), which may wrap, and a grey detail line under it.
    AboutDocRow(QString name, const QString &detail, QWidget *parent);
    QLabel *titleLabel() const { return _title; }
    // Null without a detail line.
    QLabel *detailLabel() const { return _detail; }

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
    bool _translated = true;
    QLabel *_title = nullptr;
    QLabel *_detail = nullptr;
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

// The licence notices of the parts the application is built from: one row
// per library the program links or opens, for the character map of
// Traditional Chinese and for every entry of the licence registry (the eye
// artwork's among them), with its licence's short name; a row opens the
// notice with the full licence texts.
class LicencesPage : public QWidget {
    Q_OBJECT
public:
    explicit LicencesPage(QWidget *parent = nullptr);
    // The notices listed, in order.
    static QList<LicenceEntry> notices();
    const QList<AboutDocRow *> &rows() const { return _rows; }

private:
    QList<AboutDocRow *> _rows;
};

// One notice as it is written, selectable, under a top bar with the names
// it covers (elided when they do not fit).
class LicenceTextPage : public QWidget {
    Q_OBJECT
public:
    explicit LicenceTextPage(LicenceEntry entry, QWidget *parent = nullptr);
    const LicenceEntry &entry() const { return _entry; }
    QPlainTextEdit *textView() const { return _view; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void fitTitle();
    LicenceEntry _entry;
    AppTopBar *_bar = nullptr;
    QPlainTextEdit *_view = nullptr;
};
