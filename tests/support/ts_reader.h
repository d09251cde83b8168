#pragma once

// A reader of MPEG transport streams written for the tests, independent of
// the writer under test: it checks the packet framing, the continuity
// counters of every PID, the CRC of the program tables, and gathers the PES
// packets of the video stream with their PTS, PCR and random-access flag.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>

namespace tstest {

struct Pes {
    qsizetype packetIndex = 0;        // the TS packet it starts in
    int lengthField = 0;              // PES_packet_length as written
    std::optional<std::uint64_t> pts;  // 90 kHz
    std::optional<std::uint64_t> pcr;  // 27 MHz, from the packet it starts in
    bool randomAccess = false;
    bool dataAligned = false;
    QByteArray payload;  // after the PES header
};

struct Stream {
    QString error;  // empty when everything was well formed
    qsizetype packets = 0;
    QMap<int, int> packetsPerPid;
    // Packets of PID 0 and of the PMT's PID with a valid section.
    QList<qsizetype> patAt;
    QList<qsizetype> pmtAt;
    int pmtPid = -1;
    int pcrPid = -1;
    int videoPid = -1;
    int streamType = -1;
    QList<Pes> video;
    bool ok() const { return error.isEmpty(); }
};

// Reads a whole stream. A continuity counter that does not follow its
// predecessor on the PID, a section whose CRC fails, a PES that does not
// start with its start code or whose length field disagrees with what
// follows it, are errors.
Stream read(const QByteArray &bytes);

}  // namespace tstest
