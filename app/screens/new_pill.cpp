/*
 * Passes its text and parent straight on to the label.
 */
#include "screens/new_pill.h"

NewPill::NewPill(QString text, QWidget *parent) : QLabel(text, parent) {}
