// Glass-to-glass latency of live video over the peer link on loopback: from
// the device stand-in handing a frame's first chunk to its socket (towards
// the UDP relay) to libmpv presenting that picture, read back by its number.
//
//   ravo_live_latency [SECONDS=30] [--socket] [--mpv NAME=VALUE]...
//
// The client side is the live receiver on a plain UDP path with the
// client's cipher (no MQTT or STUN: they only set the session up). Prints
// the median, the 95th percentile and the counts. With --socket a plain
// reader of /live.flv stands in for libmpv and the time is taken when a
// frame's FLV tag has arrived whole: what the path and the receiver add,
// without the player's own buffering.

#include "p2p/p2p_live_receiver.h"
#include "p2p/p2p_packet.h"

#include "peer_live_sender.h"
#include "peer_sim.h"
#include "support/live_stream_check.h"
#include "support/media_tools.h"
#include "support/mpv_probe.h"
#include "support/udp_relay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUrl>
#include <QUdpSocket>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The client's end of an established path: sealed packets to one loopback
// endpoint (the relay), authentic ones handed up.
class DirectLink final : public P2pLiveLink {
public:
    DirectLink(const QByteArray &key, quint32 sid) : _cipher(key, sid) {
        _socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&_socket, &QUdpSocket::readyRead, &_socket, [this] {
            while (_socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = _socket.receiveDatagram();
                const std::optional<P2pPacket> p = _cipher.open(d.data());
                if (!p) continue;
                _lastSeq = p->seq;
                if (_onPacket) _onPacket(*p);
            }
        });
    }
    quint16 localPort() const { return _socket.localPort(); }
    void setTarget(quint16 port) { _port = port; }

    bool send(P2pPacketType type, QByteArrayView payload) override {
        if (_closed || !_port) return false;
        const std::optional<QByteArray> sealed = _cipher.seal(type, payload);
        return sealed && _socket.writeDatagram(*sealed, QHostAddress(QHostAddress::LocalHost), _port) > 0;
    }
    qint64 echoDelayMs() const override { return 0; }
    quint32 lastSeq() const override { return _lastSeq; }
    bool isClosed() const override { return _closed; }
    void close() override { _closed = true; }
    void listen(std::function<void(const P2pPacket &)> onPacket, std::function<void()>) override {
        _onPacket = std::move(onPacket);
    }
    void unlisten() override { _onPacket = nullptr; }

private:
    QUdpSocket _socket;
    P2pCipher _cipher;
    quint16 _port = 0;
    bool _closed = false;
    quint32 _lastSeq = 0;
    std::function<void(const P2pPacket &)> _onPacket;
};

QCoro::Task<> driveStart(P2pLiveReceiver *receiver, QString *url, QString *error) {
    try {
        *url = co_await receiver->start();
    } catch (const std::exception &e) {
        *error = QString::fromUtf8(e.what());
    }
}

void spinUntil(const std::function<bool()> &done, int ms, const std::function<void()> &each = {}) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (each) each();
    }
}

// Reads /live.flv like a player and reports the FLV timestamp of every video
// tag as soon as the tag has arrived whole.
class TagReader {
public:
    std::function<void(quint32 timestampMs)> onVideoTag;

    void open(const QString &url) {
        const QUrl u(url);
        QObject::connect(&_socket, &QTcpSocket::readyRead, &_socket, [this] { read(); });
        _socket.connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(u.port()));
        _socket.write("GET " + u.path().toUtf8() + '?' + u.query().toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

private:
    void read() {
        _raw += _socket.readAll();
        if (!_headDone) {
            const qsizetype end = _raw.indexOf("\r\n\r\n");
            if (end < 0) return;
            _raw.remove(0, end + 4);
            _headDone = true;
        }
        for (;;) {  // chunked body
            const qsizetype eol = _raw.indexOf("\r\n");
            if (eol < 0) break;
            const qsizetype size = _raw.left(eol).toLongLong(nullptr, 16);
            if (_raw.size() < eol + 2 + size + 2) break;
            _body += _raw.mid(eol + 2, size);
            _raw.remove(0, eol + 2 + size + 2);
        }
        if (!_fileHeaderDone) {
            if (_body.size() < 13) return;
            _body.remove(0, 13);
            _fileHeaderDone = true;
        }
        while (_body.size() >= 11) {
            const auto *d = reinterpret_cast<const unsigned char *>(_body.constData());
            const qsizetype dataSize = d[1] << 16 | d[2] << 8 | d[3];
            if (_body.size() < 11 + dataSize + 4) break;
            const quint32 ts = quint32(d[7]) << 24 | quint32(d[4]) << 16 | quint32(d[5]) << 8 | d[6];
            // Video tags that carry a picture (AVC packet type 1).
            if (d[0] == 9 && dataSize > 1 && d[12] == 1 && onVideoTag) onVideoTag(ts);
            _body.remove(0, 11 + dataSize + 4);
        }
    }

    QTcpSocket _socket;
    QByteArray _raw;
    QByteArray _body;
    bool _headDone = false;
    bool _fileHeaderDone = false;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    int seconds = 30;
    bool socketOnly = false;
    QList<QByteArray> mpvOptions;  // further player options, to compare against the live ones
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--socket")
            socketOnly = true;
        else if (QByteArray(argv[i]) == "--mpv" && i + 1 < argc)
            mpvOptions << QByteArray(argv[++i]);
        else
            seconds = std::max(1, atoi(argv[i]));
    }

    const QString clipPath = livecheck::numberedClip();
    if (clipPath.isEmpty()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", qPrintable(media::lastError()));
        return 1;
    }

    // The device, asked for a live session as the client's request would.
    QJsonObject answer;
    devicesim::PeerSim peer([&answer](const QJsonObject &a) {
        answer = a;
        return true;
    });
    peer.settings().punch = false;
    QByteArray key(32, '\0');
    for (char &c : key) c = char(QRandomGenerator::system()->bounded(256));
    const quint32 sid = QRandomGenerator::system()->generate() | 1u;
    auto link = std::make_unique<DirectLink>(key, sid);
    DirectLink *raw = link.get();
    peer.handleRequest({{u"cmd"_s, u"p2p_live"_s},
                        {u"sid"_s, u"%1"_s.arg(sid, 8, 16, QLatin1Char('0'))},
                        {u"k"_s, QString::fromLatin1(key.toHex())},
                        {u"c4"_s, u"127.0.0.1:%1"_s.arg(raw->localPort())},
                        {u"cam"_s, u"front"_s}});
    spinUntil([&] { return !answer.isEmpty(); }, 5000);
    const quint16 devicePort = peer.localPort(sid);
    if (answer.value(u"ok"_s).toInt() != 1 || devicePort == 0) {
        std::fprintf(stderr, "the device stand-in did not answer\n");
        return 1;
    }
    UdpRelay relay(devicePort);
    raw->setTarget(relay.port());

    QElapsedTimer clock;
    clock.start();
    std::map<int, qint64> handedAt;  // clip picture -> when its frame was last handed over
    std::map<quint32, qint64> handedSeq;  // frame sequence -> when it was handed over
    devicesim::PeerLiveSender sender(peer, devicesim::splitLiveClip(media::readFile(clipPath)));
    sender.onFrameHanded = [&](quint32 seq, int clipIndex) {
        handedAt[clipIndex] = clock.elapsed();
        handedSeq[seq] = clock.elapsed();
    };

    P2pLiveReceiver receiver(std::move(link), u"front"_s);
    QString url;
    QString error;
    QCoro::Task<> starting = driveStart(&receiver, &url, &error);
    spinUntil([&] { return !url.isEmpty() || !error.isEmpty(); }, 10000);
    if (url.isEmpty()) {
        std::fprintf(stderr, "the receiver did not start: %s\n", qPrintable(error));
        return 1;
    }

    std::vector<double> latencies;
    if (socketOnly) {
        // The muxer counts FLV time from the first frame it writes, the first
        // one sent; frames are 40 ms apart and none is lost on a clean path.
        TagReader reader;
        qint64 firstAt = -1;
        reader.onVideoTag = [&](quint32 ts) {
            if (handedSeq.empty()) return;
            if (firstAt < 0) firstAt = clock.elapsed();
            const auto it = handedSeq.find(handedSeq.begin()->first + ts / 40);
            if (it != handedSeq.end()) latencies.push_back(double(clock.elapsed() - it->second));
        };
        reader.open(url);
        spinUntil([&] { return firstAt >= 0 && clock.elapsed() - firstAt >= qint64(seconds) * 1000; },
                  (seconds + 20) * 1000);
        std::printf("frame handed to the relay -> its FLV tag read from /live.flv, over %d s at 25 fps\n", seconds);
        std::printf("tags: %zu, frames sent: %d, written: %lld, dropped: %lld\n", latencies.size(),
                    sender.framesSent(), qint64(receiver.framesWritten), qint64(receiver.framesDropped));
        std::printf("median: %.1f ms, 95th percentile: %.1f ms, max: %.1f ms\n", percentile(latencies, 0.5),
                    percentile(latencies, 0.95), percentile(latencies, 1.0));
        return latencies.empty() ? 1 : 0;
    }

    MpvProbe player;
    if (!player.ok()) {
        std::fprintf(stderr, "libmpv: %s\n", qPrintable(player.error()));
        return 1;
    }
    for (const QByteArray &option : mpvOptions) {
        const qsizetype eq = option.indexOf('=');
        if (eq < 0 || !player.set(option.left(eq).constData(), option.mid(eq + 1).constData())) {
            std::fprintf(stderr, "mpv refused %s\n", option.constData());
            return 1;
        }
    }
    int lastNumber = -1;
    qint64 firstShownAt = -1;
    player.onFrame = [&](const MpvProbe::Frame &f) {
        if (f.width != livecheck::kWidth || f.height != livecheck::kHeight) return;
        QByteArray luma(f.width * f.height, '\0');
        for (int i = 0; i < f.width * f.height; ++i) luma[i] = f.rgb0[i * 4 + 1];
        const int n = livecheck::frameNumber(reinterpret_cast<const unsigned char *>(luma.constData()), f.width);
        if (n < 0 || n == lastNumber) return;
        lastNumber = n;
        const auto it = handedAt.find(n);
        if (it == handedAt.end()) return;
        const qint64 now = clock.elapsed();
        if (firstShownAt < 0) firstShownAt = now;
        latencies.push_back(double(now - it->second));
    };
    player.load(url);
    spinUntil([&] { return firstShownAt >= 0 && clock.elapsed() - firstShownAt >= qint64(seconds) * 1000; },
              (seconds + 20) * 1000, [&] { player.poll(); });

    std::printf("live latency over %d s at 25 fps (loopback, relay without faults)\n", seconds);
    std::printf("pictures shown: %zu, frames sent: %d, written: %lld, dropped: %lld\n", latencies.size(),
                sender.framesSent(), qint64(receiver.framesWritten), qint64(receiver.framesDropped));
    std::printf("median: %.0f ms, 95th percentile: %.0f ms, min: %.0f ms, max: %.0f ms\n",
                percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 0.0),
                percentile(latencies, 1.0));
    return latencies.empty() ? 1 : 0;
}
