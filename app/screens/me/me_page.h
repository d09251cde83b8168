#pragma once

#include "core/l10n.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

class DotBadge;
class HomePageState;
class QLabel;
class QVBoxLayout;
class SecurityCenterPage;

// One cell of a Me card: a drawn icon over its label. With `alert` the icon is
// red and blinks; the icon always sits in a dot badge that shows with `dot`.
class MeGridItem : public QWidget {
    Q_OBJECT
public:
    enum class Icon { shield, admin, language, info, warning, feedback, update };
    MeGridItem(Icon icon, QString labelSource, QWidget *parent = nullptr);
    void setFlags(bool alert, bool dot);
    bool alert() const { return _alert; }
    DotBadge *badge() const { return _badge; }
    QLabel *label() const { return _label; }
    // The blinking wrapper while `alert`, else null.
    QWidget *blink() const { return _blinkHost; }

signals:
    void activated();

protected:
    void changeEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuildIcon();
    Icon _icon;
    QString _labelSource;
    bool _alert = false;
    bool _dot = false;
    QVBoxLayout *_column = nullptr;
    DotBadge *_badge = nullptr;
    QWidget *_blinkHost = nullptr;
    QLabel *_label = nullptr;
};

// The Me section of the home screen: who is signed in, the general and the
// system services in two cards of four cells, and the version line.
class MePage : public QWidget {
    Q_OBJECT
public:
    explicit MePage(HomePageState &state, QWidget *parent = nullptr);
    void rebuild();

    QWidget *header() const { return _header; }
    QLabel *nameLabel() const { return _name; }
    QLabel *usernameLabel() const { return _username; }
    MeGridItem *securityItem() const { return _security; }
    // Null on the desktop, where the section has no permissions entry.
    MeGridItem *permissionsItem() const { return _permissions; }
    MeGridItem *languageItem() const { return _languageItem; }
    MeGridItem *aboutItem() const { return _about; }
    MeGridItem *reportItem() const { return _report; }
    MeGridItem *feedbackItem() const { return _feedback; }
    MeGridItem *updateItem() const { return _update; }
    QLabel *footerLabel() const { return _footer; }
    // The cells of the two cards, empty fillers included (null for a filler).
    QList<MeGridItem *> generalCells() const { return _generalCells; }

    // Saves the language, then switches the whole application to it.
    QCoro::Task<> _setLanguage(AppLanguage language);
    SecurityCenterPage *_openSecurityCenter();

    // Whether this platform shows the permissions entry (not on the desktop).
    static bool showsPermissionsEntry();

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    static QCoro::Task<> setLanguageTask(QPointer<MePage> self, AppLanguage language);
    QWidget *makeCard(const QString &titleSource, const QList<MeGridItem *> &items, QList<MeGridItem *> *cells,
                      QLabel **titleOut);
    HomePageState &_state;
    QWidget *_header = nullptr;
    QLabel *_name = nullptr;
    QLabel *_username = nullptr;
    QLabel *_generalTitle = nullptr;
    QLabel *_systemTitle = nullptr;
    MeGridItem *_security = nullptr;
    MeGridItem *_permissions = nullptr;
    MeGridItem *_languageItem = nullptr;
    MeGridItem *_about = nullptr;
    MeGridItem *_report = nullptr;
    MeGridItem *_feedback = nullptr;
    MeGridItem *_update = nullptr;
    QList<MeGridItem *> _generalCells;
    QLabel *_footer = nullptr;
};
