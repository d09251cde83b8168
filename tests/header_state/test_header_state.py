"""scripts/header-state against made-up headers.

The real tree only ever shows the checker passing; these headers make it find
state on purpose, and hold code it must let through, so a checker that lets
everything through (or reports everything) cannot go unnoticed.
A line the checker must report ends in a comment "//! name" with the name it
must report there; every other line must stay quiet.
Run from this folder: python3 -m unittest -v test_header_state
"""
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "header-state"

# name, header text.
CASES = [
    ("namespace inline variables", """
        namespace Hub {
        // The state of each device.
        inline QHash<QString, qint64> ownerByUid;  //! ownerByUid
        inline bool showValue = false;  //! showValue
        inline std::optional<QString> activeUid;  //! activeUid
        }  // namespace Hub
        inline int globalCount = 0;  //! globalCount
        """),
    ("a function type inside the template arguments", """
        namespace Hub {
        inline std::function<QCoro::Task<bool>()> stillReachable;  //! stillReachable
        inline std::function<void(const QString &uid)> onUpload;  //! onUpload
        }
        """),
    ("a declaration over several lines", """
        namespace Hub {
        inline HookSlot<const QString & /*uid*/, DeviceStorageSource, const QList<Row> & /*rows*/,
                        qint64 /*total*/, std::optional<int> /*attr*/>
            onOutline;  //! onOutline
        }
        """),
    ("initialisers of every form", """
        inline QStringList names{QStringLiteral("a"), QStringLiteral("b")};  //! names
        inline QString title(QStringLiteral("x"));  //! title
        inline QHash<QString, int> table = {{QStringLiteral("a"), 1}};  //! table
        inline qint64 stepMs = 3'000;  //! stepMs
        inline qint64 maxMs = 1'800'000;  //! maxMs
        inline void (*onExit)(int) = nullptr;  //! onExit
        """),
    ("a pointer to constant text is itself writable", """
        inline const char *label = "x";  //! label
        inline const char *const kLabel = "y";
        """),
    ("static and plain variables at namespace scope", """
        static QString cache;  //! cache
        namespace {
        int calls = 0;  //! calls
        }
        template <class T> int Counter<T>::hits = 0;  //! hits
        """),
    ("static inline data members", """
        class KeepAwake final {
        public:
            KeepAwake() = delete;
            static inline QSet<QString> _holders;  //! _holders
        private:
            inline static bool _applied = false;  //! _applied
            static inline std::function<void()> onChange;  //! onChange
            struct Inner {
                static inline thread_local int depth = 0;  //! depth
            };
        };
        """),
    ("statics of functions defined in the header", """
        inline Registry &registry() {
            static Registry r;  //! r
            return r;
        }
        template <typename T>
        T &instanceOf() { static T made{}; return made; }  //! made
        class Ids {
        public:
            static qint64 next() {
                static qint64 last = 0;  //! last
                return ++last;
            }
            Ids() : _a{1}, _b(2) {
                static int built;  //! built
                ++built;
            }
            int _a, _b;
        };
        inline auto counter = [] {  //! counter
            static int n = 0;  //! n
            return ++n;
        };
        inline void run() {
            if (ready()) {
                auto step = [] { static thread_local int depth = 0; return depth; };  //! depth
            }
        }
        """),
    ("what comes after a macro without its semicolon", """
        Q_DECLARE_METATYPE(Foo)
        inline int afterMacro = 1;  //! afterMacro
        class Widget : public QObject {
            Q_OBJECT
            Q_PROPERTY(int value READ value)
        public slots:
            void onValue(int v);
        signals:
            void changed();
        private:
            static inline int _made = 0;  //! _made
        };
        """),
    ("braces and quotes in literals keep the scopes", """
        inline int depthOf(const QString &s) {
            int d = 0;
            for (QChar c : s) {
                if (c == QLatin1Char('{')) ++d;
                if (c == QLatin1Char('\\'')) continue;
            }
            const char *t = "}}} static int fake; {";
            return d;
        }
        inline QString raw() { return QStringLiteral(R"({ "a": "}" })"); }
        inline int afterLiterals = 0;  //! afterLiterals
        """),
    ("constants", """
        namespace Hub {
        inline constexpr qint64 kLongOfflineMs = 180'000;
        constexpr int kSteps = 3;
        const QString kName = QStringLiteral("n");
        inline const QStringList kNames{QStringLiteral("a")};
        inline constexpr const char *kPath = "/x";
        }
        class Prefs {
        public:
            static inline const QString kLanguageKey = QStringLiteral("lang");
            inline static constexpr int kMax = 4;
            static constexpr qint64 kTimeoutMs = 2'500;
            static const char *const kNames[];
        };
        """),
    ("declarations, types and functions", """
        #pragma once
        #include <QString>
        #define STATE static int s;
        namespace Hub {
        extern QHash<QString, int> counts;
        extern std::optional<QString> downloadingUid;
        using Routine = std::function<QCoro::Task<>()>;
        typedef int Handle;
        enum class Mode { a, b = 2 };
        struct Rec { int a = 0; QString b{}; static int count; };
        class Forward;
        inline int twice(int x) { return 2 * x; }
        inline QString name(const QString &a, int b = 3);
        bool codeIs(const std::optional<OrderedJson> &object, qint64 code);
        QCoro::Task<Outcome> attempt(QCoro::Task<CloudReply> exchange, QString path);
        void startDetached(QCoro::Task<> task);
        std::optional<int> level(std::optional<int> csq);
        void setObserver(std::function<void(int pass, qint64 bytesRead)> observer);
        bool tryLock(std::intptr_t handle, std::string *error);
        void dropTimer(std::unique_ptr<ClockTimer> &timer);
        inline bool operator==(const Rec &a, const Rec &b) { return a.a == b.a; }
        template <typename T> inline T sum(T a, T b) { return a + b; }
        inline namespace v1 { inline int version() { return 1; } }
        extern "C" { int entry(void *context); }
        }  // namespace Hub
        // inline int commented = 0;
        /* static inline int alsoCommented = 0; */
        class Service final {
        public:
            Service() = delete;
            static QString appVersion;
            static void resetForTests();
            static bool running() { return _running; }
            friend class Tests;
        private:
            static bool _running;
            int _count = 0;
            mutable std::optional<int> _memo;
            QHash<QString, int> _map{};
        };
        inline QRegularExpression const &pattern() {
            static const QRegularExpression re(QStringLiteral("^a+$"));
            static constexpr int kLimit = 3;
            static const char *const names[] = {"a", "b"};
            static_assert(sizeof(int) == 4);
            auto f = [] { int n = 0; return n; };
            return static_cast<const QRegularExpression &>(re);
        }
        """),
]


def expected(text):
    return sorted((number, m.group(1)) for number, line in enumerate(text.splitlines(), 1)
                  for m in [re.search(r"//! (\w+)\s*$", line)] if m)


class HeaderStateTest(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="header-state-"))
        self.addCleanup(shutil.rmtree, self.root)

    def run_checker(self, files):
        for rel, text in files.items():
            (self.root / rel).parent.mkdir(parents=True, exist_ok=True)
            (self.root / rel).write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, "-B", str(SCRIPT), "--root", str(self.root)],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr

    def test_cases(self):
        files = {f"app/case{k}/snippet.h": textwrap.dedent(text).lstrip("\n")
                 for k, (_, text) in enumerate(CASES)}
        code, out = self.run_checker(files)
        self.assertEqual(code, 1, out)
        reported = {}
        for line in out.splitlines():
            m = re.match(r"^(app/case\d+/snippet\.h):(\d+): '(\w+)' is ", line)
            if m:
                reported.setdefault(m.group(1), []).append((int(m.group(2)), m.group(3)))
        for k, (name, _) in enumerate(CASES):
            rel = f"app/case{k}/snippet.h"
            with self.subTest(name):
                self.assertEqual(sorted(reported.get(rel, [])), expected(files[rel]), out)
        total = sum(len(expected(text)) for text in files.values())
        self.assertIn(f"header-state: {total} writable variable(s) defined in headers", out)

    def test_report_says_what_and_why(self):
        code, out = self.run_checker({
            "app/hub/live.h": "namespace Hub {\ninline QHash<QString, bool> cdnReady;\n}\n",
            "app/home/update.h": "class Update {\n    static inline bool _autoChecked = false;\n};\n",
            "app/core/once.h": "inline int &counter() {\n    static int n;\n    return n;\n}\n",
        })
        self.assertEqual(code, 1, out)
        self.assertIn("app/hub/live.h:2: 'cdnReady' is an inline variable", out)
        self.assertIn("app/home/update.h:2: '_autoChecked' is a static inline data member", out)
        self.assertIn("app/core/once.h:2: 'n' is a static local of a function defined in a header", out)
        self.assertIn("define it in a .cpp of the library that owns it", out)
        self.assertIn("header-state: 3 writable variable(s)", out)

    def test_sources_and_other_folders_are_not_headers(self):
        code, out = self.run_checker({
            "app/hub/live.cpp": "namespace Hub {\nQHash<QString, bool> cdnReady;\n}\n",
            "tests/hub/fake.h": "inline int calls = 0;\n",
            "app/hub/live.h": "namespace Hub {\nextern QHash<QString, bool> cdnReady;\n}\n",
        })
        self.assertEqual(code, 0, out)
        self.assertIn("header-state: 1 headers, no writable variable defined in one", out)


if __name__ == "__main__":
    unittest.main()
