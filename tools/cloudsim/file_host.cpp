#include "file_host.h"
