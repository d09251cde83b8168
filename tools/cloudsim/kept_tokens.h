#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

namespace cloudsim {

class CloudSim;

// Keeps the tokens that the stand-in issues to the accounts it started with
// in a file of their owner's alone, so that a stand-in started again over
// that file honours the sign-ins of the one before, as the service does,
// whose sessions outlive any one of its servers. Only the tokens are kept:
// the accounts come from each start's seed, so the tokens of an account the
// seed no longer has are dropped, and so are the tokens each start's seed
// gives an account itself. The file holds lines "user <phone> token
// <token>", oldest first, at most `kPerAccount` per account (the newest).
class KeptTokens : public QObject {
    Q_OBJECT
public:
    static constexpr int kPerAccount = 32;
    // Longer files are not read.
    static constexpr qint64 kMaxFileBytes = 1 << 20;

    // Follows the accounts `sim` has now. Call `start` before serving.
    KeptTokens(CloudSim &sim, QString path);

    // Gives the accounts the tokens the file keeps for them, then writes the
    // file anew, and again each time their tokens change. A missing file
    // keeps nothing. A file that other users may read, or that is no regular
    // file of this user, is not read (its tokens may have been seen) and is
    // replaced; `warning` then says why. False, with `error`, when the file
    // cannot be read or written.
    bool start(QString *warning, QString *error);

    QString path() const { return _path; }
    // The tokens the file holds now, by account.
    QStringList kept(const QString &phone) const;

signals:
    // A write after `start` failed; the file holds what it held before.
    void writeFailed(const QString &error);

private:
    bool save(QString *error);

    CloudSim &_sim;
    QString _path;
    QStringList _phones;                 // the accounts followed, in the seed's order
    QHash<QString, QStringList> _seeded; // phone -> the seed's own tokens, never kept
    QHash<QString, QStringList> _kept;   // phone -> what the file holds
};

}  // namespace cloudsim
