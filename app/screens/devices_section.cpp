/*
 * Keeps a reference to the caller's state, which must outlive the widget.
 */
#include "screens/devices_section.h"

#include "home/home_page_state.h"

DevicesSection::DevicesSection(HomePageState &state, QWidget *parent) : QWidget(parent), _state(state) {}
void DevicesSection::rebuild() {}
