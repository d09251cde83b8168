#pragma once

#include <QString>

// Text from outside the application (a device's name, a message of the
// cloud, a decoded code) is shown as it is, never as markup: a label showing
// it is set to Qt::PlainText. A tooltip has no such setting; Qt shows its text
// as rich text whenever Qt::mightBeRichText takes it for some, so that a name
// like "<img src=...>" would load and draw a picture.
//
// The tooltip that shows `text` as it is: the text itself when Qt takes it for
// plain text anyway, else the same text made into rich text with every
// character escaped and its line breaks kept.
QString plainToolTip(const QString &text);
