// The program loads its two libraries with QLibrary, which keeps each one's
// symbols to itself: a variable that both define (an inline variable of a
// shared header, a static of an inline function) is then two variables, one
// written by the first library and the other read by the app library. Test
// programs link both at start-up, where the loader binds every use to one
// copy, so no other test sees it: this one reads the libraries' own tables.

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

namespace {

// The writable data a library defines and exports: what its dynamic symbol
// table places in .data, .bss, their relocated and thread-local forms.
// Read-only-after-relocation data (.data.rel.ro: vtables, type info) and
// code are not state.
QStringList writableDataOf(const char *library, QString *error) {
    QProcess objdump;
    objdump.start(QStringLiteral("objdump"), {QStringLiteral("-T"), QString::fromUtf8(library)});
    if (!objdump.waitForFinished(60000) || objdump.exitCode() != 0) {
        *error = QStringLiteral("objdump -T failed: ") + QString::fromUtf8(objdump.readAllStandardError());
        return {};
    }
    static const QSet<QString> writable{QStringLiteral(".data"), QStringLiteral(".bss"),
                                        QStringLiteral(".data.rel"), QStringLiteral(".data.rel.local"),
                                        QStringLiteral(".tdata"), QStringLiteral(".tbss")};
    QStringList out;
    for (const QString &line : QString::fromUtf8(objdump.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        // "0000000000123456 g    DO .bss	0000000000000008  Base        _ZN..."
        const QStringList fields = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (fields.size() < 5) continue;
        const qsizetype section = fields.indexOf(QRegularExpression(QStringLiteral("\\..*|\\*UND\\*")));
        if (section < 0 || !writable.contains(fields[section])) continue;
        out << fields.last();
    }
    return out;
}

QString demangled(const QString &symbol) {
    QProcess filt;
    filt.start(QStringLiteral("c++filt"), {symbol});
    if (!filt.waitForFinished(20000)) return symbol;
    return QString::fromUtf8(filt.readAllStandardOutput()).trimmed();
}

// Constants: the project names them k + a capital (`static inline const
// QString kLanguageKey`), and a constant of a class type sits in .bss until
// its initialiser runs, with a guard variable beside it. Two copies of a
// constant hold the same value.
bool isConstantByName(const QString &name) {
    static const QRegularExpression constant(QStringLiteral("^(guard variable for )?(\\w+::)*k[A-Z]\\w*$"));
    return constant.match(name).hasMatch();
}

}  // namespace

TEST(LibraryState, NoWritableVariableIsDefinedInBothLibraries) {
    QString error;
    const QStringList first = writableDataOf(RAVO_APP_FIRST_LIBRARY, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const QStringList app = writableDataOf(RAVO_APP_LIBRARY, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // Both export state of their own (the first library its ground, the app
    // library its hub): an empty table would mean the reading is broken.
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(app.isEmpty());

    const QSet<QString> inApp(app.begin(), app.end());
    QStringList twice;
    for (const QString &symbol : first) {
        if (!inApp.contains(symbol)) continue;
        const QString name = demangled(symbol);
        if (isConstantByName(name)) continue;
        twice << name + QStringLiteral(" (") + symbol + QLatin1Char(')');
    }
    EXPECT_TRUE(twice.isEmpty()) << "defined in both libraries, so a copy in each when the program loads them:\n  "
                                 << twice.join(QStringLiteral("\n  ")).toStdString()
                                 << "\nDefine each in one .cpp of the library that owns it.";
}

TEST(LibraryState, TheConstantExemptionTakesConstantsOnly) {
    const struct {
        const char *name;
        bool constant;
    } cases[] = {
        {"AppSettingsStore::kLanguageKey", true},
        {"guard variable for LegalInfo::kContactEmailKey", true},
        {"AppEntry::appVersionLabel", false},
        {"lastAppPausedAtMs", false},
        {"guard variable for AppEntry::appVersionLabel", false},
        {"Foo::keep", false},
        {"Foo::instance()::s", false},
        {"k", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isConstantByName(QString::fromUtf8(c.name)), c.constant) << c.name;
}
