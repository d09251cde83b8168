#pragma once

// Keeps the mouse wheel with the page being scrolled. A drop-down, a spin
// box or a slider that passes under the pointer of a scrolling page would
// otherwise take the wheel and change its value (and a drop-down that asks
// before a change would ask) while the user only meant to scroll. Inside a
// scroll area such a widget takes the wheel only once it has the focus, and
// the wheel no longer gives it the focus; the page scrolls on.
namespace WheelGuard {

// Installs the one guard on the application. Call once the QApplication
// exists and before the first widget is shown; later calls do nothing.
void install();

}  // namespace WheelGuard
