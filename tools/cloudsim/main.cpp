// ravo_cloudsim: the cloud stand-in as a program of its own, for the demo
// and for trying the client by hand. It serves loopback addresses only.
#include "cloud_sim.h"
#include "download_site.h"
#include "kept_tokens.h"
#include "owner_only_file.h"
#include "live_jobs.h"
#include "device_call_state.h"
#include "media_jobs.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTextStream>

#include <unistd.h>

using namespace cloudsim;

namespace {

// Turns command-line options into one configured CloudSim and then serves requests from the Qt
// event loop until it ends. Options are applied in dependency order: accounts and devices first,
// then bindings that name those accounts, then device states, and the account listings once all of
// these are in place. Listening comes last, so a client that can connect meets the full setup.
// Standard output carries the lines a script may parse (port, tokens, broker accounts, SMS codes,
// pushes), while errors and the request log go to standard error. Both streams live in
// function-level statics, so signal handlers can use them without captures.
QTextStream &out() {
    static QTextStream s(stdout);
    return s;
}
QTextStream &err() {
    static QTextStream s(stderr);
    return s;
}

}  // namespace

// Returns 2 for an option value it refuses and 1 when a file or the listening socket fails;
// otherwise the result of the event loop. Handlers connected below hold references to locals of
// this function, which works because exec() is called from here and those locals outlive it.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ravo_cloudsim"));

    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Stand-in for the cloud service: HTTPS on a loopback address."));
    cli.addHelpOption();
    const QCommandLineOption hostOpt(QStringLiteral("host"), QStringLiteral("Loopback address to listen on."),
                                     QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("Port (0: a free port)."),
                                     QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption certOpt(QStringLiteral("cert"), QStringLiteral("Server certificate (PEM, leaf first)."),
                                     QStringLiteral("file"));
    const QCommandLineOption keyOpt(QStringLiteral("key"), QStringLiteral("Server private key (PEM)."),
                                    QStringLiteral("file"));
    const QCommandLineOption userOpt(QStringLiteral("user"),
                                     QStringLiteral("Seed account phone:password[:display name[:token]] (repeatable)."),
                                     QStringLiteral("entry"));
    const QCommandLineOption deviceOpt(QStringLiteral("device"),
                                       QStringLiteral("Seed device uid:password[:seats] (repeatable)."),
                                       QStringLiteral("entry"));
    const QCommandLineOption smsOpt(QStringLiteral("sms-code"),
                                    QStringLiteral("Send this SMS code every time instead of a random one."),
                                    QStringLiteral("code"));
    const QCommandLineOption healthOpt(QStringLiteral("health"),
                                       QStringLiteral("/api/health answers: ok, 503 or drop."), QStringLiteral("mode"),
                                       QStringLiteral("ok"));
    const QCommandLineOption printPortOpt(QStringLiteral("print-port"),
                                          QStringLiteral("Print the line \"port <n>\" once listening."));
    const QCommandLineOption quietOpt(QStringLiteral("quiet"), QStringLiteral("Do not print one line per request."));
    const QCommandLineOption brokerOpt(QStringLiteral("broker"),
                                       QStringLiteral("Broker the bootstrap hands out: host:port[:tls]."),
                                       QStringLiteral("address"));
    const QCommandLineOption brokerCaOpt(QStringLiteral("broker-ca"),
                                         QStringLiteral("CA (PEM) the push publisher trusts for a TLS broker."),
                                         QStringLiteral("file"));
    const QCommandLineOption cloudMqttOpt(QStringLiteral("cloud-mqtt"),
                                          QStringLiteral("The cloud's own broker account user:password."),
                                          QStringLiteral("entry"));
    const QCommandLineOption bindOpt(QStringLiteral("bind"),
                                     QStringLiteral("Bind a device for the bootstrap: phone:uid:device id (repeatable)."),
                                     QStringLiteral("entry"));
    const QCommandLineOption pushOpt(
        QStringLiteral("push"),
        QStringLiteral("Publish a push message once started: device id:msg_type[:uid] (repeatable). Lines "
                       "\"push <device id> <JSON object>\" on standard input publish more."),
        QStringLiteral("entry"));
    const QCommandLineOption stateOpt(
        QStringLiteral("device-state"),
        QStringLiteral("What the cloud says of a device: uid:online or uid:offline (its \"online\" in the bound-device "
                       "list and \"device_online\" of get_status; repeatable)."),
        QStringLiteral("entry"));
    const QCommandLineOption printMqttOpt(QStringLiteral("print-mqtt"),
                                          QStringLiteral("Print the broker accounts (for the broker's password file)."));
    const QCommandLineOption printTokenOpt(QStringLiteral("print-token"),
                                           QStringLiteral("Print the token of each seeded account."));
    const QCommandLineOption secretsOpt(
        QStringLiteral("secrets"),
        QStringLiteral("Write the seeded accounts' tokens and the broker accounts to this file, readable by its owner "
                       "only, before listening."),
        QStringLiteral("file"));
    const QCommandLineOption uploadsOpt(
        QStringLiteral("device-uploads"),
        QStringLiteral("Have the device upload the file of each media job (a command on its down/cmd through the "
                       "broker), move the job with the parts it sends and serve the file at the job's download_url."));
    const QCommandLineOption liveOpt(
        QStringLiteral("device-live"),
        QStringLiteral("Run the live service behind live-monitor jobs: the device pushes its stream to the job's "
                       "push address, \"css_ready\" goes to its down/push once a key frame is in, and the job's "
                       "play_url serves the stream."));
    const QCommandLineOption logUploadsOpt(
        QStringLiteral("keep-log-uploads"),
        QStringLiteral("Write the body of each app log upload to this folder (log-upload-<n>.txt, readable by its "
                       "owner only), as the service keeps what it is sent."),
        QStringLiteral("folder"));
    const QCommandLineOption keepTokensOpt(
        QStringLiteral("keep-tokens"),
        QStringLiteral("Keep the tokens that sign-ins of the seeded accounts are issued in this file (readable by its "
                       "owner only), and honour those it holds from an earlier start, as the service keeps its "
                       "sessions across restarts."),
        QStringLiteral("file"));
    const QCommandLineOption releaseOpt(
        QStringLiteral("app-release"),
        QStringLiteral("Serve the update manifest at /download/latest.json with this version under \"windows\" (its "
                       "url the download page, served at /)."),
        QStringLiteral("version"));
    cli.addOptions({hostOpt, portOpt, certOpt, keyOpt, userOpt, deviceOpt, smsOpt, healthOpt, printPortOpt, quietOpt,
                    brokerOpt, brokerCaOpt, cloudMqttOpt, bindOpt, stateOpt, pushOpt, printMqttOpt, printTokenOpt,
                    secretsOpt, uploadsOpt, liveOpt, logUploadsOpt, keepTokensOpt, releaseOpt});
    // process() ends the program by itself on --help or an unknown option, so the code below sees
    // only options that are declared above. Values are still raw text and are checked one by one.
    cli.process(app);

    if (!cli.isSet(certOpt) || !cli.isSet(keyOpt)) {
        err() << "ravo_cloudsim: --cert and --key are required\n";
        return 2;
    }
    bool portOk = false;
    // toUInt refuses text such as "abc" or "-1" through portOk. The range check is needed as well,
    // since the later cast to quint16 would quietly turn 70000 into 4464.
    const uint port = cli.value(portOpt).toUInt(&portOk);
    if (!portOk || port > 65535) {
        err() << "ravo_cloudsim: bad --port\n";
        return 2;
    }

    // Declared after the application object, so it is destroyed before it.
    CloudSim sim;
    // The lines of the secrets file, in the forms the print options use.
    QString secrets;
    // Filled while the options are applied, whether or not --secrets was given; the text reaches a
    // file only in the --secrets branch below.
    QTextStream secretsOut(&secrets);
    const QString health = cli.value(healthOpt);
    if (health == u"503")
        sim.setHealth(Health::Unavailable);
    else if (health == u"drop")
        sim.setHealth(Health::Drop);
    else if (health != u"ok") {
        err() << "ravo_cloudsim: --health takes ok, 503 or drop\n";
        return 2;
    }
    if (cli.isSet(smsOpt)) sim.setFixedSmsCode(cli.value(smsOpt));
    sim.mediaJobs().setDeviceUploads(cli.isSet(uploadsOpt));
    sim.liveJobs().setDeviceLive(cli.isSet(liveOpt));

    for (const QString &entry : cli.values(userOpt)) {
        // Each colon splits, so no field can contain one. "100:pw" gives two fields and
        // "100:pw:Ann:tok1" gives four; value(2) and value(3) yield an empty string when the field
        // is missing, where f[2] would be out of range.
        const QStringList f = entry.split(u':');
        if (f.size() < 2 || f[0].isEmpty()) {
            err() << "ravo_cloudsim: bad --user " << entry << "\n";
            return 2;
        }
        SimUser u;
        u.phone = f[0];
        u.password = f[1];
        u.displayName = f.value(2);
        // Only a token that was given is preset. The token printed and stored below is the one
        // addUser returns, so both cases are reported in the same way.
        if (!f.value(3).isEmpty()) u.tokens = {f[3]};
        u.membership = CloudSim::defaultMembership();
        const QString token = sim.addUser(u);
        if (cli.isSet(printTokenOpt)) out() << "user " << u.phone << " token " << token << Qt::endl;
        secretsOut << "user " << u.phone << " token " << token << "\n";
    }
    for (const QString &entry : cli.values(deviceOpt)) {
        const QStringList f = entry.split(u':');
        if (f.size() < 2 || f[0].isEmpty()) {
            err() << "ravo_cloudsim: bad --device " << entry << "\n";
            return 2;
        }
        SimDevice d;
        // Device numbers are stored in upper case; --device-state folds its number the same way,
        // so "ab12" in both options means one device.
        d.uid = f[0].toUpper();
        d.password = f[1];
        // Without a third field the seat count keeps the default of SimDevice.
        if (f.size() > 2) d.seatsTotal = f[2].toInt();
        sim.addDevice(d);
    }

    if (cli.isSet(brokerOpt)) {
        const QStringList f = cli.value(brokerOpt).split(u':');
        bool ok = false;
        // A missing port field reads as an empty string, which fails the conversion, so the line
        // is refused by the same check that catches port 0 and ports above 65535.
        const uint brokerPort = f.value(1).toUInt(&ok);
        if (f.size() < 2 || f[0].isEmpty() || !ok || brokerPort == 0 || brokerPort > 65535 ||
            (f.size() > 2 && f[2] != u"tls")) {
            err() << "ravo_cloudsim: bad --broker\n";
            return 2;
        }
        // The check above admits a third field only when it is "tls", so the presence of the field
        // is enough to switch TLS on: "localhost:8883:tls" gives host, 8883 and true,
        // "localhost:1883" gives false.
        sim.setBroker(f[0], quint16(brokerPort), f.size() > 2, cli.value(brokerCaOpt));
        // The cloud tells the apps when a device's main unit comes and goes.
        sim.setAnnouncesMcuPresence(true);
    }
    if (cli.isSet(cloudMqttOpt)) {
        const QString entry = cli.value(cloudMqttOpt);
        // Splits at the first colon only, unlike the other entries, so the password may contain
        // colons: "cloud:a:b" is user "cloud" with password "a:b". The test for 0 or less covers
        // both a missing colon (-1) and an empty user name (0).
        const qsizetype colon = entry.indexOf(u':');
        if (colon <= 0) {
            err() << "ravo_cloudsim: bad --cloud-mqtt\n";
            return 2;
        }
        sim.setCloudMqttCredentials({entry.left(colon), entry.mid(colon + 1)});
    }
    // Runs after the --user loop because the phone must belong to an account that is already
    // seeded. All three parts are required and none may be empty.
    for (const QString &entry : cli.values(bindOpt)) {
        const QStringList f = entry.split(u':');
        if (f.size() != 3 || !sim.user(f[0]) || f[1].isEmpty() || f[2].isEmpty()) {
            err() << "ravo_cloudsim: bad --bind " << entry << " (phone of a seeded --user, uid, device id)\n";
            return 2;
        }
        DeviceMqtt d;
        d.deviceId = f[2];
        sim.bindDevice(f[0], f[1], d);
    }
    // Runs after the device and binding loops: it looks for existing records first, and the one it
    // may create takes its binders from the bindings made so far.
    for (const QString &entry : cli.values(stateOpt)) {
        const QStringList f = entry.split(u':');
        if (f.size() != 2 || f[0].isEmpty() || (f[1] != u"online" && f[1] != u"offline")) {
            err() << "ravo_cloudsim: bad --device-state " << entry << " (uid:online or uid:offline)\n";
            return 2;
        }
        const QString uid = f[0].toUpper();
        const bool online = f[1] == u"online";
        // The list entry lives in the device's record: a number seeded only
        // through --bind gets one (with no password, so it cannot be bound
        // again through the app).
        if (!sim.editDevice(uid)) {
            SimDevice d;
            d.uid = uid;
            // Copies the existing bindings into the new record, so that the device's list of
            // binders agrees with the boundUids of the accounts.
            for (const SimUser &u : sim.users())
                if (u.boundUids.contains(uid)) d.binders.append(u.phone);
            sim.addDevice(d);
        }
        // Looked up again because the record may have been added only a moment ago. The state is
        // kept in two places, the device's list entry and the device call state, and both must be
        // set or the bound-device list and get_status would contradict each other.
        sim.editDevice(uid)->listEntry.insert(QStringLiteral("online"), online);
        sim.deviceCalls().setDeviceOnline(uid, online);
    }
    if (cli.isSet(releaseOpt)) {
        // Spaces around the version are dropped, while a space inside it is refused: " 1.4.0 " is
        // accepted as "1.4.0" and "1.4 beta" is not.
        const QString version = cli.value(releaseOpt).trimmed();
        if (version.isEmpty() || version.contains(u' ')) {
            err() << "ravo_cloudsim: bad --app-release\n";
            return 2;
        }
        DownloadSiteStore::of(sim).setRelease(
            QStringLiteral("windows"),
            {version, QString(), QStringLiteral("修复了一些问题，提升了稳定性。")});
    }
    if (cli.isSet(keepTokensOpt)) {
        // Comes after the --user loop because the tokens it keeps are those of the seeded
        // accounts.
        auto *keeper = new KeptTokens(sim, cli.value(keepTokensOpt));
        QString warning, error;
        // A keeper that cannot start ends the program. A warning, or a write that fails later, is
        // only reported and the service goes on.
        if (!keeper->start(&warning, &error)) {
            err() << "ravo_cloudsim: cannot keep tokens in --keep-tokens " << keeper->path() << ": " << error << "\n";
            return 1;
        }
        if (!warning.isEmpty()) err() << "ravo_cloudsim: --keep-tokens: " << warning << Qt::endl;
        QObject::connect(keeper, &KeptTokens::writeFailed, [keeper](const QString &why) {
            err() << "ravo_cloudsim: cannot write --keep-tokens " << keeper->path() << ": " << why << Qt::endl;
        });
    }
    // The text is built once for both outputs, so the printed accounts and those in the secrets
    // file are the same. It has to follow --cloud-mqtt, --user and --bind, whose results it lists.
    if (cli.isSet(printMqttOpt) || cli.isSet(secretsOpt)) {
        QString accounts;
        QTextStream lines(&accounts);
        const MqttCredentials cloud = sim.cloudMqttCredentials();
        lines << "mqtt cloud " << cloud.username << " " << cloud.password << "\n";
        for (const SimUser &u : sim.users()) {
            const MqttCredentials app = sim.appMqttCredentials(u.phone);
            lines << "mqtt app " << u.phone << " " << app.username << " " << app.password << "\n";
        }
        for (const QString &uid : sim.mqttDevices()) {
            // The pointer is used without a check, which relies on each number from mqttDevices()
            // having a broker record.
            const DeviceMqtt *d = sim.deviceMqtt(uid);
            lines << "mqtt device " << uid << " " << d->deviceId << " " << d->device.username << " "
                  << d->device.password << "\n";
        }
        // The string behind the stream is read next, so whatever the stream may still hold has to
        // be written out first.
        lines.flush();
        if (cli.isSet(printMqttOpt)) out() << accounts << Qt::flush;
        secretsOut << accounts;
    }
    if (cli.isSet(secretsOpt)) {
        secretsOut.flush();
        QString error;
        // Written before listening starts, so a script that waits for the "port" line finds the
        // file complete. A failed write ends the program instead of leaving that script without
        // the accounts.
        if (!writeOwnerOnly(cli.value(secretsOpt), secrets.toUtf8(), &error)) {
            err() << "ravo_cloudsim: cannot write --secrets " << cli.value(secretsOpt) << ": " << error << "\n";
            return 1;
        }
    }
    for (const QString &entry : cli.values(pushOpt)) {
        const QStringList f = entry.split(u':');
        if (f.size() < 2 || f[0].isEmpty() || f[1].isEmpty()) {
            err() << "ravo_cloudsim: bad --push " << entry << "\n";
            return 2;
        }
        // The third field is optional: "dev1:css_ready" passes an empty uid and
        // "dev1:css_ready:AB12" passes "AB12".
        sim.publishPush(f[0], CloudSim::pushMessage(f[1], f.value(2)));
    }
    // "push <device id> <JSON object>" lines on standard input.
    QSocketNotifier stdinNotifier(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray stdinBuffer;
    QObject::connect(&stdinNotifier, &QSocketNotifier::activated, [&] {
        char chunk[4096];
        // One read per activation: the notifier has reported data, so this call returns at once,
        // while a second one could block and hold up all requests.
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // At end of input the descriptor stays readable, so a notifier left on would fire without
        // pause. Switching it off ends only the input lines; the service keeps running.
        if (n <= 0) {
            stdinNotifier.setEnabled(false);
            return;
        }
        // A chunk may end in the middle of a line or hold several, so bytes collect here and a
        // line is handled only once its newline has arrived.
        stdinBuffer.append(chunk, n);
        qsizetype nl;
        while ((nl = stdinBuffer.indexOf('\n')) >= 0) {
            const QByteArray line = stdinBuffer.left(nl).trimmed();
            // Removed before the line is checked, so that each "continue" below still moves on to
            // the next line.
            stdinBuffer.remove(0, nl + 1);
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() < 3 || parts[0] != "push") {
                if (!line.isEmpty()) err() << "ravo_cloudsim: ignored input line\n";
                continue;
            }
            // Cut from the line itself because the split also breaks the JSON at its spaces. In
            // the line push d1 {"a": 1} the offset is 4 + 2 + 2 = 8, the position of the brace.
            // The sum counts one space after each word, so the words must be separated by exactly
            // one.
            const QByteArray json = line.mid(parts[0].size() + parts[1].size() + 2);
            const QJsonDocument doc = QJsonDocument::fromJson(json);
            // Text that does not parse gives a null document, which fails this test too, so one
            // message covers broken JSON and JSON of another kind.
            if (!doc.isObject()) {
                err() << "ravo_cloudsim: push needs a JSON object\n";
                continue;
            }
            sim.publishPush(QString::fromUtf8(parts[1]), doc.object());
        }
    });
    // Prints the topic without the payload. Qt::endl flushes, so a reader on a pipe sees the line
    // at once.
    QObject::connect(&sim, &CloudSim::pushDelivered, [](const QString &topic, const QByteArray &) {
        out() << "push " << topic << Qt::endl;
    });

    // When codes are random, this line is how someone trying the client by hand learns the code
    // that was sent.
    QObject::connect(&sim, &CloudSim::smsSent, [](const QString &phone, const QString &purpose, const QString &code) {
        out() << "sms " << phone << " " << purpose << " " << code << Qt::endl;
    });
    if (cli.isSet(logUploadsOpt)) {
        const QString folder = cli.value(logUploadsOpt);
        QDir().mkpath(folder);
        // The folder is captured by value because the local variable ends with this block. The
        // signal comes for other requests too, hence the filter on method and path.
        QObject::connect(&sim, &CloudSim::requestReceived, [folder](const JournalEntry &e) {
            if (e.method != "POST" || e.path != QStringLiteral("/api/app/log/upload")) return;
            // Named after the request's sequence number, the one shown in the request log, so a
            // file can be matched to its log line.
            QFile file(QStringLiteral("%1/log-upload-%2.txt").arg(folder).arg(e.seq));
            // NewOnly makes the open fail when the name exists, so a file from an earlier run is
            // never overwritten.
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                // Set before the body is written, so the log's content is not in the file while it
                // still has wider permissions.
                file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                file.write(e.body);
            }
        });
    }
    if (!cli.isSet(quietOpt)) {
        // Method and path only: bodies carry passwords and codes.
        QObject::connect(&sim, &CloudSim::requestReceived, [](const JournalEntry &e) {
            err() << "request " << e.seq << " " << QString::fromLatin1(e.method) << " " << e.path << Qt::endl;
        });
    }

    QString error;
    // Last step of the setup, so no request can meet a half-configured service.
    if (!sim.listen(QHostAddress(cli.value(hostOpt)), quint16(port), cli.value(certOpt), cli.value(keyOpt), &error)) {
        err() << "ravo_cloudsim: " << error << "\n";
        return 1;
    }
    // serverPort() is asked instead of printing the option, because with --port 0 the number is
    // known only once listening has succeeded.
    if (cli.isSet(printPortOpt)) out() << "port " << sim.serverPort() << Qt::endl;
    return app.exec();
}
