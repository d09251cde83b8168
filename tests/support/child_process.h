#pragma once

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

// A server that a fixture starts ends with the test program, also when the
// program crashes: nothing of a failed run keeps a port or a folder. SIGKILL,
// because a stopped process keeps SIGTERM pending until it goes on.
inline void endWithThisProcess(QProcess &process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}
