#pragma once

#include <QString>

// The folders and the preferences file the application uses. Each can be
// overridden, so every test gets a home of its own.
class AppPaths final {
public:
    AppPaths() = delete;

    static QString documentsDir();
    static QString picturesDir();
    static QString tempDir();
    // The preferences file: $RAVO_SETTINGS when set, else settings.ini in the
    // application's configuration folder.
    static QString settingsFile();

    // An empty text drops the override.
    static void setDocumentsDir(const QString &path);
    static void setPicturesDir(const QString &path);
    static void setTempDir(const QString &path);
    static void setSettingsFile(const QString &path);
    static void resetForTests();
};
