// ravo_devicesim: the device stand-in (MQTT side) as a program of its own, for
// the demo and for trying the client by hand. It talks to loopback brokers only.
#include "cloud_live_pusher.h"
#include "cloud_uploader.h"
#include "device_sim.h"
#include "peer_file_sender.h"
#include "peer_live_sender.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

using namespace devicesim;

namespace {

// The text stream is made at the first call and destroyed at normal exit, which flushes it. Lines
// meant for someone watching a running program end in Qt::endl, since a plain "\n" would sit in
// the buffer until something flushed it.
QTextStream &out() {
    static QTextStream s(stdout);
    return s;
}
// The usage errors in main() end in "\n" and are followed by a return, so the destructor of this
// static stream is what writes them out. Leaving through abort() or _exit() would lose them.
QTextStream &err() {
    static QTextStream s(stderr);
    return s;
}

// Takes upper-case digits only, so the caller has to upper-case first, as main() does. The length
// test comes first: 31 or 33 digits fail before a character is looked at.
bool isHexUid(const QString &uid) {
    if (uid.size() != 32) return false;
    for (const QChar c : uid)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
    return true;
}

// The recordings under `dir` as the device lists them: paths relative to
// the folder, the clip kind from the recorder's folder names, the outline
// hour from a "YYYY-MM-DD_HH-MM-SS" name (else from the file's time).
QList<SimFile> filesUnder(const QString &dir) {
    // Two captures, the date and the hour; minutes and seconds must be there but are dropped.
    // Static, so the pattern is compiled once and not for each call.
    static const QRegularExpression stamp(QStringLiteral("(\\d{4}-\\d{2}-\\d{2})_(\\d{2})-\\d{2}-\\d{2}"));
    QList<SimFile> files;
    const QDir root(dir);
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        SimFile f;
        // Relative to the folder given, with '/' between the parts. main() joins it to the same
        // folder again to find the file on disk, so the two steps must keep matching.
        f.path = root.relativeFilePath(info.filePath());
        f.size = info.size();
        // Looks anywhere in the relative path, with SentryClips tested first: a path holding both
        // words gets 4. A path with neither keeps the kind SimFile starts with.
        if (f.path.contains(QStringLiteral("SentryClips")))
            f.kind = 4;
        else if (f.path.contains(QStringLiteral("SavedClips")))
            f.kind = 2;
        // Matches the file name alone, so a date in a folder name does not count.
        // "2024-03-05_14-07-09-front.mp4" gives "2024-03-05" and "14", joined to "2024-03-05 14".
        // The fallback format "yyyy-MM-dd HH" yields the same shape, so both kinds of name share
        // one form of hour.
        const QRegularExpressionMatch m = stamp.match(info.fileName());
        f.hour = m.hasMatch() ? m.captured(1) + u' ' + m.captured(2)
                              : info.lastModified().toString(QStringLiteral("yyyy-MM-dd HH"));
        files.append(f);
    }
    // QDirIterator promises no order. Sorting by path makes the list the same on each run over the
    // same folder.
    std::sort(files.begin(), files.end(), [](const SimFile &a, const SimFile &b) { return a.path < b.path; });
    return files;
}

// The clips of --live-clip: CAMERA=FILE, FILE (the clip of every camera
// without one of its own) or FOLDER (each CAMERA.h264 in it), each an H.264
// Annex B stream with one slice per picture.
struct LiveClips {
    // The clip for cameras without an entry in the map below; empty when no bare FILE was given,
    // and count() then leaves it out. With front=, left= and one bare FILE, count() is 3.
    QList<LiveClipFrame> fallback;
    std::map<QString, QList<LiveClipFrame>> cameras;
    int count() const { return int(cameras.size()) + (fallback.isEmpty() ? 0 : 1); }
};

// Works in two passes: first each value becomes (camera, file) entries, then each file is read,
// split and checked. The first problem ends it with none and a reason in *error, which must not be
// null. When a camera is named twice the later entry replaces the earlier one, and the same goes
// for two bare files.
std::optional<LiveClips> readLiveClips(const QStringList &values, QString *error) {
    static const QRegularExpression cameraWord(QStringLiteral("^[a-z0-9_]+$"));
    QList<std::pair<QString, QString>> entries;  // camera (empty: every other), file
    for (const QString &value : values) {
        // The first '=' divides camera from file, so a file name may hold more of them:
        // "front=/a/b=c.h264" is camera "front" and file "/a/b=c.h264". A value with '=' is not
        // tried as a folder, so a folder whose path has one is taken for CAMERA=FILE.
        const qsizetype eq = value.indexOf(u'=');
        if (eq < 0 && QFileInfo(value).isDir()) {
            for (const QFileInfo &f : QDir(value).entryInfoList({QStringLiteral("*.h264")}, QDir::Files, QDir::Name))
                entries.append({f.completeBaseName(), f.filePath()});
            if (entries.isEmpty()) {
                *error = QStringLiteral("--live-clip: no CAMERA.h264 in %1").arg(value);
                return std::nullopt;
            }
        } else {
            entries.append({eq < 0 ? QString() : value.left(eq), eq < 0 ? value : value.mid(eq + 1)});
        }
    }
    LiveClips clips;
    for (const auto &[camera, path] : entries) {
        // An empty camera marks the fallback and skips the check. Names taken from a folder go
        // through it too: "Front.h264" is refused for its capital, and "left.v2.h264" because its
        // base name "left.v2" has a dot.
        if (!camera.isEmpty() && !cameraWord.match(camera).hasMatch()) {
            *error = QStringLiteral("--live-clip: bad camera name \"%1\"").arg(camera);
            return std::nullopt;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("--live-clip: cannot read %1: %2").arg(path, file.errorString());
            return std::nullopt;
        }
        QList<LiveClipFrame> frames = splitLiveClip(file.readAll());
        // none_of is true for an empty list as well, so a file that yields no pictures at all is
        // refused by the same test as one without a key picture.
        if (std::none_of(frames.cbegin(), frames.cend(), [](const LiveClipFrame &f) { return f.key; })) {
            *error = QStringLiteral("--live-clip: %1 holds no H.264 key picture (Annex B, one slice per picture)")
                         .arg(path);
            return std::nullopt;
        }
        if (camera.isEmpty())
            clips.fallback = std::move(frames);
        else
            clips.cameras[camera] = std::move(frames);
    }
    return clips;
}

}  // namespace

// Runs in three stages: declare and parse the options, build the device with its helpers and
// connect their signals, then start and enter the event loop. Exit code 2 stands for a bad command
// line or an input it names that cannot be used, 1 for a device that did not start.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ravo_devicesim"));

    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Stand-in for a device on the MQTT side (loopback brokers only)."));
    cli.addHelpOption();
    // No default is given here or for --device-id. Left out, both read as empty strings, which the
    // check after parsing turns down.
    const QCommandLineOption uidOpt(QStringLiteral("uid"), QStringLiteral("Device number (32 hex digits)."),
                                    QStringLiteral("uid"));
    const QCommandLineOption idOpt(QStringLiteral("device-id"), QStringLiteral("Broker-side device id (topics)."),
                                   QStringLiteral("id"));
    const QCommandLineOption hostOpt(QStringLiteral("host"), QStringLiteral("Broker address (loopback)."),
                                     QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    // Defaults are strings and pass through the same number parsing and range checks as typed
    // values, so a changed default has to satisfy those too.
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("Broker port."), QStringLiteral("port"),
                                     QStringLiteral("1883"));
    const QCommandLineOption caOpt(QStringLiteral("ca"), QStringLiteral("Connect with TLS, trusting this CA (PEM)."),
                                   QStringLiteral("file"));
    const QCommandLineOption userOpt(QStringLiteral("username"), QStringLiteral("MQTT user name."),
                                     QStringLiteral("name"));
    const QCommandLineOption passOpt(QStringLiteral("password"), QStringLiteral("MQTT password."),
                                     QStringLiteral("password"));
    // Any user may read a process's arguments; a file of the owner's may not be.
    const QCommandLineOption passFileOpt(QStringLiteral("password-file"),
                                         QStringLiteral("Read the MQTT password from the first line of this file."),
                                         QStringLiteral("file"));
    const QCommandLineOption beatOpt(QStringLiteral("heartbeat-ms"),
                                     QStringLiteral("Status report interval in ms (0: none)."), QStringLiteral("ms"),
                                     QStringLiteral("5000"));
    const QCommandLineOption ackOpt(QStringLiteral("ack-mode"),
                                    QStringLiteral("normal, silent, foreign, noid or none."), QStringLiteral("mode"),
                                    QStringLiteral("normal"));
    const QCommandLineOption willOpt(QStringLiteral("status-will"),
                                     QStringLiteral("Leave a retained offline status as the last will."));
    const QCommandLineOption quietOpt(QStringLiteral("quiet"), QStringLiteral("Do not print one line per message."));
    const QCommandLineOption filesOpt(QStringLiteral("files"),
                                      QStringLiteral("List the files under this folder as the TF card's recordings."),
                                      QStringLiteral("folder"));
    const QCommandLineOption offlineOpt(
        QStringLiteral("offline"),
        QStringLiteral("A device that has gone away: connect once, leave the retained offline status its last will "
                       "leaves, disconnect and stay away."));
    const QCommandLineOption vehicleOpt(QStringLiteral("vehicle"),
                                        QStringLiteral("The car type in status reports (e.g. tesla, li, leap)."),
                                        QStringLiteral("word"));
    const QCommandLineOption v6Opt(QStringLiteral("v6"),
                                   QStringLiteral("Report peer-to-peer capability: the status key v6 with this value "
                                                  "(0: no IPv6, 1: IPv6, which also answers [::1] as a candidate)."),
                                   QStringLiteral("0|1"));
    const QCommandLineOption stunOpt(QStringLiteral("stun-port"),
                                     QStringLiteral("Learn the peer-to-peer endpoint from the STUN server on "
                                                    "127.0.0.1 at this port (default: announce the local one)."),
                                     QStringLiteral("port"));
    const QCommandLineOption noP2pOpt(QStringLiteral("no-p2p"),
                                      QStringLiteral("A device without the peer-to-peer side: no v6 in its status, "
                                                     "p2p_live and p2p_get unanswered."));
    const QCommandLineOption cloudCaOpt(QStringLiteral("cloud-ca"),
                                        QStringLiteral("The CA (PEM) of the cloud's certificate, for uploads of files "
                                                       "to cloud storage."),
                                        QStringLiteral("file"));
    const QCommandLineOption uploadKbpsOpt(QStringLiteral("upload-kbps"),
                                           QStringLiteral("Upload to cloud storage at about this rate (0: as fast as "
                                                          "it goes)."),
                                           QStringLiteral("kbit/s"), QStringLiteral("0"));
    const QCommandLineOption liveClipOpt(QStringLiteral("live-clip"),
                                         QStringLiteral("Live video over the peer-to-peer link: CAMERA=FILE, the "
                                                        "H.264 Annex B clip (one slice per picture) of a camera, "
                                                        "looped; FILE alone: every camera without one of its own; "
                                                        "FOLDER: each CAMERA.h264 in it. Repeatable."),
                                         QStringLiteral("camera=file"));
    cli.addOptions({uidOpt, idOpt, hostOpt, portOpt, caOpt, userOpt, passOpt, passFileOpt, beatOpt, ackOpt, willOpt,
                    quietOpt, filesOpt, offlineOpt, vehicleOpt, v6Opt, stunOpt, noP2pOpt, cloudCaOpt, uploadKbpsOpt,
                    liveClipOpt});
    // The cloud lane of the live view (cloud_live_pusher.h).
    const QCommandLineOption cloudLiveOpt(
        QStringLiteral("cloud-live"),
        QStringLiteral("Push the live picture to the cloud's live service when the app asks for it; the folder holds "
                       "one FLV (H.264) per camera, <camera>.flv (front.flv also stands for a camera without one)."),
        QStringLiteral("folder"));
    // Has to come before process(), which ends the program with an error on an option it has not
    // been told about.
    cli.addOption(cloudLiveOpt);
    // Does not return for --help or a malformed command line: it prints and exits by itself. Below
    // this point the options are known to be well formed, but their values are still unchecked.
    cli.process(app);

    // Upper-casing comes before the check, so lower-case hex digits are accepted and the device
    // gets the upper-case form.
    const QString uid = cli.value(uidOpt).trimmed().toUpper();
    if (!isHexUid(uid) || cli.value(idOpt).isEmpty()) {
        err() << "ravo_devicesim: --uid (32 hex digits) and --device-id are required\n";
        return 2;
    }
    bool ok = false;
    const uint port = cli.value(portOpt).toUInt(&ok);
    // toUInt() clears ok for text, an empty value or a negative number. The upper bound matters
    // because the port is narrowed to quint16 further down: 67419 would silently become 1883
    // there.
    if (!ok || port == 0 || port > 65535) {
        err() << "ravo_devicesim: bad --port\n";
        return 2;
    }
    const int beat = cli.value(beatOpt).toInt(&ok);
    if (!ok || beat < 0) {
        err() << "ravo_devicesim: bad --heartbeat-ms\n";
        return 2;
    }
    const std::optional<AckMode> mode = parseAckMode(cli.value(ackOpt));
    if (!mode) {
        err() << "ravo_devicesim: --ack-mode takes normal, silent, foreign, noid or none\n";
        return 2;
    }

    QString password = cli.value(passOpt);
    if (cli.isSet(passFileOpt)) {
        // Giving both is refused, even when they agree, so that no unspoken order of preference
        // decides which password is used.
        if (cli.isSet(passOpt)) {
            err() << "ravo_devicesim: --password and --password-file exclude each other\n";
            return 2;
        }
        QFile file(cli.value(passFileOpt));
        if (!file.open(QIODevice::ReadOnly)) {
            err() << "ravo_devicesim: cannot read --password-file: " << file.errorString() << "\n";
            return 2;
        }
        const QByteArray content = file.readAll();
        const qsizetype end = content.indexOf('\n');
        // Takes what stands before the first line feed, or the whole file if it has none, then
        // drops one carriage return. For "ab\r\ncd" the line feed is at 3, left(3) is "ab\r" and
        // the result "ab". Other spaces are kept as part of the password, and an empty file gives
        // an empty one.
        password = QString::fromUtf8(end < 0 ? content : content.left(end));
        if (password.endsWith(u'\r')) password.chop(1);
    }

    const bool peerSide = !cli.isSet(noP2pOpt);
    // Each of these three options sets up the peer side that --no-p2p turns off. --files stays
    // allowed: its recordings are still listed and can be uploaded, they are just not given to a
    // peer sender.
    if (!peerSide && (cli.isSet(v6Opt) || cli.isSet(stunOpt) || cli.isSet(liveClipOpt))) {
        err() << "ravo_devicesim: --no-p2p excludes --v6, --stun-port and --live-clip\n";
        return 2;
    }
    const int uploadKbps = cli.value(uploadKbpsOpt).toInt(&ok);
    if (!ok || uploadKbps < 0) {
        err() << "ravo_devicesim: bad --upload-kbps\n";
        return 2;
    }

    // Declared ahead of the uploader, the senders and the live pusher, which are all built on it
    // or on its peer(). Locals are destroyed in reverse order, so the device outlives them; keep
    // it first when moving code.
    DeviceSim device(uid, cli.value(idOpt));
    device.setPeerEnabled(peerSide);
    // Stays null without --files or with --no-p2p, hence the test in the file loop. It is declared
    // out here because a sender made inside the --files block would be gone before the event loop
    // starts.
    std::unique_ptr<PeerFileSender> sender;
    CloudUploader uploader(device);
    uploader.setRateKbps(uploadKbps);
    if (cli.isSet(cloudCaOpt)) {
        QString error;
        if (!uploader.setCaPath(cli.value(cloudCaOpt), &error)) {
            err() << "ravo_devicesim: --cloud-ca: " << error << "\n";
            return 2;
        }
    }
    BrokerSettings broker;
    broker.host = cli.value(hostOpt);
    broker.port = quint16(port);
    // Giving --ca is what switches TLS on; without it the connection to the broker is plain.
    broker.tls = cli.isSet(caOpt);
    broker.caPath = cli.value(caOpt);
    broker.username = cli.value(userOpt);
    broker.password = password;
    device.setBroker(broker);
    device.setHeartbeatInterval(beat);
    device.setAckMode(*mode);
    device.setStatusWill(cli.isSet(willOpt));
    if (cli.isSet(filesOpt)) {
        const QString dir = cli.value(filesOpt);
        if (!QFileInfo(dir).isDir()) {
            err() << "ravo_devicesim: --files needs a folder\n";
            return 2;
        }
        const QList<SimFile> files = filesUnder(dir);
        device.setFiles(QStringLiteral("tf"), files);
        // The same recordings can be fetched over a peer-to-peer session and
        // uploaded to cloud storage.
        if (peerSide) sender = std::make_unique<PeerFileSender>(device.peer());
        // Both helpers get the source word and relative path that setFiles() was given, so a
        // recording goes by one name in the list and in the transfers. The last argument is the
        // place on disk: folder "/clips" and path "SentryClips/a.mp4" give
        // "/clips/SentryClips/a.mp4".
        for (const SimFile &f : files) {
            if (sender) sender->addFileFromDisk(QStringLiteral("tf"), f.path, QDir(dir).filePath(f.path));
            uploader.addFileFromDisk(QStringLiteral("tf"), f.path, QDir(dir).filePath(f.path));
        }
        out() << "files " << files.size() << Qt::endl;
    }
    // Live video: "p2p_live" sessions get the clip of the request's camera,
    // and the app's camera switch another camera's.
    std::unique_ptr<PeerLiveSender> live;
    if (cli.isSet(liveClipOpt)) {
        QString error;
        std::optional<LiveClips> clips = readLiveClips(cli.values(liveClipOpt), &error);
        if (!clips) {
            err() << "ravo_devicesim: " << error << "\n";
            return 2;
        }
        // The fallback is passed without a move because clips->count() below still asks whether it
        // is empty. It may be empty here, when each clip names its camera.
        live = std::make_unique<PeerLiveSender>(device.peer(), clips->fallback);
        // Moving the frames out leaves the map entries in place, and count() counts entries, so
        // the number printed below stays right.
        for (auto &[camera, frames] : clips->cameras) live->setCameraClip(camera, std::move(frames));
        QObject::connect(live.get(), &PeerLiveSender::sessionStarted, [](quint32 sid, const QString &camera) {
            // Eight hex digits padded with zeros, the full width of a quint32, so session 6699
            // prints as 00001a2b. The end line formats it the same way, which lets the two be
            // matched by text.
            out() << "live start " << QStringLiteral("%1").arg(sid, 8, 16, QLatin1Char('0')) << " cam="
                  << (camera.isEmpty() ? QStringLiteral("-") : camera) << Qt::endl;
        });
        QObject::connect(live.get(), &PeerLiveSender::cameraSwitched, [](const QString &camera, int epoch) {
            out() << "live cam " << camera << " epoch=" << epoch << Qt::endl;
        });
        QObject::connect(live.get(), &PeerLiveSender::sessionEnded, [](quint32 sid) {
            out() << "live end " << QStringLiteral("%1").arg(sid, 8, 16, QLatin1Char('0')) << Qt::endl;
        });
        out() << "live clips " << clips->count() << Qt::endl;
    }
    if (cli.isSet(vehicleOpt)) device.state().vehicleModel = cli.value(vehicleOpt);
    // The value goes to two places that must agree: the state the status reports are made from,
    // and the settings of the peer side. Without the option both keep their defaults.
    if (cli.isSet(v6Opt)) {
        const QString v6 = cli.value(v6Opt);
        if (v6 != u"0" && v6 != u"1") {
            err() << "ravo_devicesim: --v6 takes 0 or 1\n";
            return 2;
        }
        device.state().v6 = v6.toInt();
        device.peer().settings().v6 = v6 == u"1";
    }
    if (cli.isSet(stunOpt)) {
        const uint stunPort = cli.value(stunOpt).toUInt(&ok);
        if (!ok || stunPort == 0 || stunPort > 65535) {
            err() << "ravo_devicesim: bad --stun-port\n";
            return 2;
        }
        device.peer().settings().stunPort = quint16(stunPort);
    }
    const bool offline = cli.isSet(offlineOpt);
    if (offline) {
        // Overrides whatever --heartbeat-ms asked for. A periodic status report could otherwise
        // follow the offline status.
        device.setHeartbeatInterval(0);
        // Once: what the broker keeps of a device whose link died.
        QObject::connect(
            &device, &DeviceSim::connected, &device,
            [&device] {
                // Runs on the first connection only, as the connection is single-shot. It was
                // connected before the handler that prints "connected", and Qt calls slots in
                // order of connection, so this publish is handed over before that line appears;
                // "offline" follows half a second later. Nothing here quits the program, which
                // stays in its event loop.
                device.publishJson(QStringLiteral("up/status"), device.offlineStatusObject(), 1, true);
                // Time for the publish to leave before the clean disconnect.
                QTimer::singleShot(500, &device, [&device] {
                    device.stop();
                    out() << "offline" << Qt::endl;
                });
            },
            Qt::SingleShotConnection);
    }

    std::unique_ptr<CloudLivePusher> livePusher;
    if (cli.isSet(cloudLiveOpt)) {
        livePusher = std::make_unique<CloudLivePusher>(device);
        QString error;
        // The one --cloud-ca file serves both the uploader and this pusher, and each has to be
        // given it separately.
        if (cli.isSet(cloudCaOpt) && !livePusher->setCaPath(cli.value(cloudCaOpt), &error)) {
            err() << "ravo_devicesim: --cloud-ca: " << error << "\n";
            return 2;
        }
        const QFileInfoList clips = QDir(cli.value(cloudLiveOpt)).entryInfoList({QStringLiteral("*.flv")}, QDir::Files);
        for (const QFileInfo &clip : clips) {
            QFile file(clip.filePath());
            const QByteArray flv = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            const QString camera = clip.completeBaseName();
            // front.flv is set twice, as "front" and under the empty name that stands for cameras
            // without a clip. The && and || keep the order: the second call is made for "front"
            // alone and after the first has succeeded, so error holds the text of the call that
            // failed.
            if (!livePusher->setClip(camera, flv, &error) ||
                (camera == u"front" && !livePusher->setClip(QString(), flv, &error))) {
                err() << "ravo_devicesim: --cloud-live " << clip.fileName() << ": " << error << "\n";
                return 2;
            }
        }
        // A folder that does not exist lists as empty too, so this one test covers a wrong path
        // and a folder without clips.
        if (clips.isEmpty()) {
            err() << "ravo_devicesim: --cloud-live needs a folder with <camera>.flv files\n";
            return 2;
        }
        out() << "cloud live clips " << clips.size() << Qt::endl;
        QObject::connect(livePusher.get(), &CloudLivePusher::pushStarted,
                         [](const QString &job) { out() << "live " << job << " pushing" << Qt::endl; });
        QObject::connect(livePusher.get(), &CloudLivePusher::pushEnded, [](const LivePushLog &log) {
            out() << "live " << log.jobId << " " << log.outcome << " pictures=" << log.pictures
                  << " cameras=" << log.cameras.join(u',') << Qt::endl;
        });
    }

    QObject::connect(&uploader, &CloudUploader::uploadEnded, [](const UploadLog &log) {
        // An empty outcome prints as "-", which keeps the number of fields on the line constant
        // for whoever splits it at spaces.
        out() << "upload " << log.jobId << " " << (log.outcome.isEmpty() ? QStringLiteral("-") : log.outcome) << " "
              << log.sent << "/" << log.size << Qt::endl;
    });
    // These handlers are connected before start(), so the first connection cannot slip by
    // unprinted.
    QObject::connect(&device, &DeviceSim::connected, [] { out() << "connected" << Qt::endl; });
    QObject::connect(&device, &DeviceSim::disconnected, [] { out() << "disconnected" << Qt::endl; });
    // Message lines go to stderr while the state lines (connected, live, upload) go to stdout, so
    // a script can read stdout without them. --quiet drops the message lines and leaves the rest.
    if (!cli.isSet(quietOpt)) {
        // Topic and size only: commands may carry keys and passwords.
        QObject::connect(&device, &DeviceSim::messageReceived, [](const ReceivedMessage &m) {
            err() << "message " << m.seq << " " << m.topic << " qos=" << m.qos << " retain=" << int(m.retain)
                  << " bytes=" << m.payload.size() << Qt::endl;
        });
    }

    QString error;
    // Comes after all the setup above, so that the broker settings, files, clips and handlers are
    // in place before the first message can arrive. New options that configure the device belong
    // before this call.
    if (!device.start(&error)) {
        err() << "ravo_devicesim: " << error << "\n";
        return 1;
    }
    return app.exec();
}
