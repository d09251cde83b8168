#include "screens/recordings/recordings_stand_ins.h"

#include "core/app_log.h"
#include "core/l10n.h"
#include "screens/signin/login_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

QCoro::Task<bool> showHotspotPairDialog(QWidget *from, QString uid) {
    appPrint(u"[LOCAL] hotspot pairing opens the stand-in uid="_s + uid);
    if (from) Navigator::pushFrom(from, new HotspotPairStandInPage);
    co_return false;
}
