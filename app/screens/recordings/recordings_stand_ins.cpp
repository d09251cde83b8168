#include "screens/recordings/recordings_stand_ins.h"

#include "core/app_log.h"
#include "core/l10n.h"
#include "screens/devices/hotspot_pair_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

QCoro::Task<bool> showHotspotPairDialog(QWidget *from, QString uid) {
    // The compact pairing dialog is not there yet: the pairing screen
    // stands in for it.
    appPrint(u"[LOCAL] hotspot pairing opens the pairing screen uid="_s + uid);
    if (from) Navigator::pushFrom(from, new HotspotPairPage);
    co_return false;
}
