// Another desktop program reading the clipboard: prints the formats it
// offers and then each file it holds, one per line, as a program that
// pastes files would see them. Exit 0 when the clipboard could be read.

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <cstdio>

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    if (!data) return 2;
    for (const QString &format : data->formats()) std::printf("format %s\n", format.toUtf8().constData());
    for (const QUrl &url : data->urls())
        std::printf("file %s\n", url.isLocalFile() ? url.toLocalFile().toUtf8().constData() : "(not a local file)");
    std::fflush(stdout);
    return 0;
}
