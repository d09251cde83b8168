#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <utility>

// Another process that holds file locks: the program file_lock_probe,
// standing in for another running copy of the client. Its locks last until
// end() (or the holder's destruction) ends it.
class LockHolder {
public:
    explicit LockHolder(QString program) : _program(std::move(program)) {}
    ~LockHolder();
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // Starts the probe on `paths` (each made when missing) and waits until
    // it holds them all. Empty on success, else why not.
    QString hold(const QStringList &paths);
    // Ends the probe and waits for it: its locks are gone on return.
    bool end();

    // Asks a probe of its own whether `path` is locked: "locked", "free", or
    // what went wrong.
    static QString check(const QString &program, const QString &path);

private:
    QString _program;
    QProcess _process;
};
