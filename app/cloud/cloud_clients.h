#pragma once

#include <QtGlobal>

class QNetworkAccessManager;

// The network clients every cloud call shares: the hub's device calls, the
// MQTT sessions' bootstrap and the log upload. The hub spells these names as
// DeviceStorageApi::_client and so on.
namespace CloudClients {

// A client idle for longer than this is replaced on its next use.
inline constexpr qint64 kClientRenewMs = 20'000;

// The shared client for ordinary calls and the one for quick probes. One
// idle for more than 20 s is replaced; the one replaced stays alive until
// the requests running on it have finished.
QNetworkAccessManager *_client();
QNetworkAccessManager *_pingClient();

// A new client that is deleted as the application object is destroyed, while
// it still is the instance, if nothing has deleted it before (when made on
// the application's thread). A client left alive keeps its network thread
// running while the process exits, after the TLS library has been torn down:
// a handshake still under way then crashes the exit. A deleteLater() after
// the event loop has ended never runs.
QNetworkAccessManager *newClient();

// Aborts what the clients still run and drops them.
void resetForTests();

}  // namespace CloudClients
