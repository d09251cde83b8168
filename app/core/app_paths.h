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
    // The folder of the libraries the application opens when first needed
    // (the QR camera, the QR reader, the OpenGL picture): the folder of the
    // library or program that holds this code, the program's data/ folder
    // where that cannot be told. Programs that link this code themselves
    // (the tests) name it with setModuleDir; resetForTests keeps it.
    static QString moduleDir();

    // An empty text drops the override.
    static void setDocumentsDir(const QString &path);
    static void setPicturesDir(const QString &path);
    static void setTempDir(const QString &path);
    static void setSettingsFile(const QString &path);
    static void setModuleDir(const QString &path);
    static void resetForTests();
};
