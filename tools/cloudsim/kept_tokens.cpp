/*
 * Carries tokens over a restart through a private text file. The constructor notes the accounts
 * and the tokens they have at that point; start then adds the file's tokens to the accounts,
 * writes the file anew and from then on rewrites it whole at each tokensChanged. The constructor
 * has to run before tokens are issued, since what an account already has counts as seeded and is
 * not saved.
 */
#include "kept_tokens.h"

#include "cloud_sim.h"
#include "owner_only_file.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cloudsim {

namespace {

// A token as this file may hold it: printable ASCII without spaces.
bool plausibleToken(const QByteArray &token) {
    // Space and newline separate fields and lines in the file, so a token holding one could not be
    // read back.
    if (token.isEmpty() || token.size() > 512) return false;
    for (const char c : token)
        if (c <= ' ' || c > '~') return false;
    return true;
}

enum class Read { Ok, Missing, NotPrivate, Failed };

// Reads the file without following a link, and only when it is a regular
// file of this user that nobody else may read or write.
Read readPrivate(const QString &path, QByteArray *content, QString *why) {
    // O_NOFOLLOW turns a link at the path's end into ELOOP, and O_NONBLOCK keeps the open from
    // hanging on a FIFO that has no writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return Read::Missing;
        if (errno == ELOOP) {
            *why = QStringLiteral("it is a link");
            return Read::NotPrivate;
        }
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return Read::Failed;
    }
    struct stat st {};
    Read result = Read::Ok;
    // Asks about the open descriptor, not the path, so the file examined is the file read even if
    // the path changes in between.
    if (::fstat(fd, &st) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        result = Read::Failed;
    } else if (!S_ISREG(st.st_mode)) {
        *why = QStringLiteral("it is no regular file");
        result = Read::NotPrivate;
    } else if (st.st_uid != ::geteuid()) {
        *why = QStringLiteral("another user owns it");
        result = Read::NotPrivate;
    } else if ((st.st_mode & 077) != 0) {
        *why = QStringLiteral("other users may read or write it");
        result = Read::NotPrivate;
    } else if (st.st_size > KeptTokens::kMaxFileBytes) {
        *why = QStringLiteral("it is larger than %1 bytes").arg(KeptTokens::kMaxFileBytes);
        result = Read::NotPrivate;
    } else {
        QFile file;
        // The descriptor stays ours, so the one close below serves every branch.
        if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            *content = file.read(KeptTokens::kMaxFileBytes);
        } else {
            *why = file.errorString();
            result = Read::Failed;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

KeptTokens::KeptTokens(CloudSim &sim, QString path) : QObject(&sim), _sim(sim), _path(std::move(path)) {
    for (const SimUser &u : _sim.users()) {
        _phones.append(u.phone);
        _seeded.insert(u.phone, u.tokens);
    }
}

QStringList KeptTokens::kept(const QString &phone) const { return _kept.value(phone); }

bool KeptTokens::start(QString *warning, QString *error) {
    QByteArray content;
    QString why;
    switch (readPrivate(_path, &content, &why)) {
        case Read::Ok:
        case Read::Missing:
            break;
        case Read::NotPrivate:
            *warning = QStringLiteral("%1 was not read (%2); it is replaced").arg(_path, why);
            content.clear();
            break;
        case Read::Failed:
            *error = why;
            return false;
    }
    for (const QByteArray &line : content.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        // Lines of another shape are skipped without an error, among them the empty one after the
        // last newline.
        if (f.size() != 4 || f[0] != "user" || f[2] != "token" || !plausibleToken(f[3])) continue;
        SimUser *u = _sim.user(QString::fromUtf8(f[1]));
        const QString token = QString::fromLatin1(f[3]);
        if (!u || !_phones.contains(u->phone) || u->tokens.contains(token)) continue;
        u->tokens.append(token);
    }
    // Writes before connecting: tokens of unknown accounts leave the file now, and when the write
    // fails no later change starts another.
    if (!save(error)) return false;
    connect(&_sim, &CloudSim::tokensChanged, this, [this] {
        QString failure;
        if (!save(&failure)) emit writeFailed(failure);
    });
    return true;
}

bool KeptTokens::save(QString *error) {
    QHash<QString, QStringList> kept;
    QByteArray content;
    for (const QString &phone : _phones) {
        const SimUser *u = _sim.user(phone);
        if (!u) continue;
        QStringList tokens;
        for (const QString &t : u->tokens)
            if (!_seeded.value(phone).contains(t)) tokens.append(t);
        // The newest stand last: of 40 tokens, mid(8) keeps 32; with 32 or fewer it starts at 0
        // and keeps them all.
        tokens = tokens.mid(qMax<qsizetype>(0, tokens.size() - kPerAccount));
        for (const QString &t : tokens) content += "user " + phone.toUtf8() + " token " + t.toLatin1() + '\n';
        if (!tokens.isEmpty()) kept.insert(phone, tokens);
    }
    if (!writeOwnerOnly(_path, content, error)) return false;
    // Set only after the write, so `kept` goes on giving what was last written when one fails.
    _kept = kept;
    return true;
}

}  // namespace cloudsim
