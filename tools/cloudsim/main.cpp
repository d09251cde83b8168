// ravo_cloudsim: the cloud stand-in as a program of its own, for the demo
// and for trying the client by hand. It serves loopback addresses only.
#include "cloud_sim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

using namespace cloudsim;

namespace {

QTextStream &out() {
    static QTextStream s(stdout);
    return s;
}
QTextStream &err() {
    static QTextStream s(stderr);
    return s;
}

}  // namespace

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
    cli.addOptions({hostOpt, portOpt, certOpt, keyOpt, userOpt, deviceOpt, smsOpt, healthOpt, printPortOpt, quietOpt});
    cli.process(app);

    if (!cli.isSet(certOpt) || !cli.isSet(keyOpt)) {
        err() << "ravo_cloudsim: --cert and --key are required\n";
        return 2;
    }
    bool portOk = false;
    const uint port = cli.value(portOpt).toUInt(&portOk);
    if (!portOk || port > 65535) {
        err() << "ravo_cloudsim: bad --port\n";
        return 2;
    }

    CloudSim sim;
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

    for (const QString &entry : cli.values(userOpt)) {
        const QStringList f = entry.split(u':');
        if (f.size() < 2 || f[0].isEmpty()) {
            err() << "ravo_cloudsim: bad --user " << entry << "\n";
            return 2;
        }
        SimUser u;
        u.phone = f[0];
        u.password = f[1];
        u.displayName = f.value(2);
        if (!f.value(3).isEmpty()) u.tokens = {f[3]};
        u.membership = CloudSim::defaultMembership();
        const QString token = sim.addUser(u);
        out() << "user " << u.phone << " token " << token << Qt::endl;
    }
    for (const QString &entry : cli.values(deviceOpt)) {
        const QStringList f = entry.split(u':');
        if (f.size() < 2 || f[0].isEmpty()) {
            err() << "ravo_cloudsim: bad --device " << entry << "\n";
            return 2;
        }
        SimDevice d;
        d.uid = f[0].toUpper();
        d.password = f[1];
        if (f.size() > 2) d.seatsTotal = f[2].toInt();
        sim.addDevice(d);
    }

    QObject::connect(&sim, &CloudSim::smsSent, [](const QString &phone, const QString &purpose, const QString &code) {
        out() << "sms " << phone << " " << purpose << " " << code << Qt::endl;
    });
    if (!cli.isSet(quietOpt)) {
        // Method and path only: bodies carry passwords and codes.
        QObject::connect(&sim, &CloudSim::requestReceived, [](const JournalEntry &e) {
            err() << "request " << e.seq << " " << QString::fromLatin1(e.method) << " " << e.path << Qt::endl;
        });
    }

    QString error;
    if (!sim.listen(QHostAddress(cli.value(hostOpt)), quint16(port), cli.value(certOpt), cli.value(keyOpt), &error)) {
        err() << "ravo_cloudsim: " << error << "\n";
        return 1;
    }
    if (cli.isSet(printPortOpt)) out() << "port " << sim.serverPort() << Qt::endl;
    return app.exec();
}
