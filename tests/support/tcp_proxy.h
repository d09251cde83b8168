#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

// A loopback TCP proxy on 127.0.0.1 and a free port that forwards every
// connection to a target port on 127.0.0.1, on the Qt event loop of its
// thread. The test can cut all connections abruptly (reset, no orderly
// close), as a lost network would, or freeze the forwarding both ways so that
// nothing gets through while the connections stay open. A close on either
// side is passed on even while frozen.
class TcpProxy : public QObject {
    Q_OBJECT
public:
    // Listens on `listenOn` (a loopback address: 127.0.0.1 by default).
    explicit TcpProxy(quint16 targetPort, const QHostAddress &listenOn = QHostAddress(QHostAddress::LocalHost),
                      QObject *parent = nullptr);
    ~TcpProxy() override;

    bool isListening() const { return _server.isListening(); }
    quint16 port() const { return _server.serverPort(); }
    QString host() const { return _server.serverAddress().toString(); }
    // Aborts every connection on both sides with a reset.
    void cutAll();
    // Stops (true) or resumes (false) forwarding; bytes held meanwhile are
    // forwarded on resume.
    void setFrozen(bool frozen);
    bool isFrozen() const { return _frozen; }
    int connectionCount() const;
    // Connections accepted so far.
    int acceptedCount() const { return _accepted; }

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
    };
    void onNewConnection();
    static void forward(QTcpSocket *from, QTcpSocket *to);
    void pump(Pair *pair);
    void closePair(Pair *pair, bool reset);

    QTcpServer _server;
    quint16 _targetPort;
    bool _frozen = false;
    int _accepted = 0;
    QList<std::shared_ptr<Pair>> _pairs;
};

// Accepts connections on 127.0.0.1 and a free port and never answers: a
// broker that does not speak (for connect time-outs).
class SilentTcpListener : public QObject {
    Q_OBJECT
public:
    explicit SilentTcpListener(QObject *parent = nullptr);
    ~SilentTcpListener() override;

    quint16 port() const { return _server.serverPort(); }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    int acceptedCount() const { return _accepted; }
    // Bytes the clients sent (never answered).
    QByteArray received() const;

private:
    QTcpServer _server;
    QList<QPointer<QTcpSocket>> _sockets;
    int _accepted = 0;
    QByteArray _received;
};
