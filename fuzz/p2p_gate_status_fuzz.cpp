// A device's status text reaches the gate's mark reading undecoded, whatever
// the device or anyone on its topic sent. Each input is one payload, read as
// UTF-8 the way the messaging layer hands it over.
#include "p2p/p2p_gate.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const P2pGate::V6Marks marks = P2pGate::readV6Marks(text);
    // The value mark is a reading of the key mark, never on its own.
    if (marks.valueOne && !marks.keyPresent) std::abort();
    if (marks.keyPresent && !text.contains(u"\"v6\"")) std::abort();
    return 0;
}
