#include "core/epoch_notifier.h"
