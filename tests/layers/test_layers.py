"""scripts/layers against small made-up trees.

The real tree only ever shows the checker passing; these trees make it fail on
purpose, so a checker that lets everything through cannot go unnoticed.
Run from this folder: python3 -m unittest -v test_layers
"""
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "layers"
TABLE = (REPO / "docs" / "layers.txt").read_text(encoding="utf-8")


def architecture(table):
    return f"# Architecture\n\nThe order:\n\n<!-- layers.txt -->\n```\n{table}```\n<!-- /layers.txt -->\n\nMore.\n"


# A tree whose includes all flow downwards; each case below spoils it a little.
CLEAN = {
    "app/core/log.h": "#pragma once\n",
    "app/core/clock.h": '#pragma once\n#include "log.h"\n#include <chrono>\n',
    "app/core/clock.cpp": '#include "clock.h"\n#include "core/log.h"\n',
    "app/core/host_interface.h": "#pragma once\n",
    "app/models/device_item.h": '#pragma once\n#include "core/clock.h"\n',
    "app/stream/y.h": '#pragma once\n#include "core/log.h"\n',
    "app/hub/hub.h": '#pragma once\n#include "models/device_item.h"\n  # include "core/log.h"\n',
    "app/hub/hub.cpp": '#include "hub.h"\n#include "hub.moc"\n// #include "screens/home/device_card.h"\n',
    "app/screens/home/device_card.h": '#pragma once\n#include <QWidget>\n#include "hub/hub.h"\n',
    "app/screens/home/device_card.cpp": '#include "device_card.h"\n#include "screens/home/device_card.h"\n',
    "host/main.cpp": '#include "core/host_interface.h"\n#include "host_window.h"\n',
    "host/host_window.h": "#pragma once\n",
    "tools/remux_cli/main.cpp": '#include "stream/y.h"\n#include "core/clock.h"\n',
    "tools/cloudsim/cloud_sim.cpp": '#include "cloud_sim.h"\n#include <QObject>\n',
    "tools/cloudsim/cloud_sim.h": "#pragma once\n",
    "docs/layers.txt": TABLE,
    "docs/architecture.md": architecture(TABLE),
}

# name, files laid over the clean tree (None removes one), expected exit code,
# texts the output must hold.
CHECKS = [
    ("clean", {}, 0, ["all flow downwards"]),
    ("upward", {"app/core/clock.cpp": '#include "clock.h"\n#include "hub/x.h"\n'}, 1,
     ['app/core/clock.cpp:2: includes "hub/x.h"', "app/core (level 1)", "app/hub (level 9)"]),
    ("same level", {"app/library/cache.cpp": '#include "devices/pairing.h"\n'}, 1,
     ['app/library/cache.cpp:1: includes "devices/pairing.h"', "app/library (level 8)",
      "app/devices (level 8)"]),
    ("host beyond its one header", {"host/main.cpp": '#include "core/host_interface.h"\n#include "core/clock.h"\n'}, 1,
     ['host/main.cpp:2: includes "core/clock.h"', "host may not include app/core"]),
    ("unlisted tool", {"tools/cloudsim/cloud_sim.cpp": '#include "cloud_sim.h"\n#include "core/x.h"\n'}, 1,
     ['tools/cloudsim/cloud_sim.cpp:2: includes "core/x.h"', "tools/cloudsim may not include app/core"]),
    ("tool beyond its folders", {"tools/remux_cli/main.cpp": '#include "stream/y.h"\n#include "streamer/z.h"\n'}, 1,
     ['tools/remux_cli/main.cpp:2: includes "streamer/z.h"', "tools/remux_cli may not include app/streamer"]),
    ("unknown folder", {"app/hub/hub.cpp": '#include "hub.h"\n#include "gadgets/g.h"\n'}, 1,
     ['app/hub/hub.cpp:2: includes "gadgets/g.h"', "app/hub (level 9)", "app/gadgets", "unknown"]),
    ("folder missing from the table", {"app/extras/e.cpp": "int e;\n"}, 1,
     ["app/extras: not in docs/layers.txt"]),
    ("drifted copy", {"docs/architecture.md": architecture(TABLE.replace("app/hub ", "app/hab "))}, 1,
     ["copy in docs/architecture.md differs from docs/layers.txt", "+9   app/hab", "-9   app/hub"]),
    ("copy without markers", {"docs/architecture.md": f"# Architecture\n\n```\n{TABLE}```\n"}, 1,
     ["docs/architecture.md lacks the <!-- layers.txt -->"]),
    ("no copy at all", {"docs/architecture.md": None}, 1, ["docs/architecture.md lacks"]),
]


class LayersTest(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="layers-"))
        self.addCleanup(shutil.rmtree, self.root)

    def run_layers(self, changes, *args):
        shutil.rmtree(self.root)
        for rel, text in {**CLEAN, **changes}.items():
            if text is not None:
                (self.root / rel).parent.mkdir(parents=True, exist_ok=True)
                (self.root / rel).write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, str(SCRIPT), *args, "--root", str(self.root)],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr

    def test_checks(self):
        for name, changes, code, texts in CHECKS:
            with self.subTest(name):
                got, out = self.run_layers(changes)
                self.assertEqual(got, code, out)
                for text in texts:
                    self.assertIn(text, out)

    def test_every_violation_is_reported(self):
        code, out = self.run_layers({
            "app/core/a.h": '#include "models/m.h"\n',
            "app/models/b.h": '#include "screens/s.h"\n',
        })
        self.assertEqual(code, 1, out)
        self.assertIn("app/core/a.h:1:", out)
        self.assertIn("app/models/b.h:1:", out)

    def test_graph_of_a_clean_tree(self):
        code, out = self.run_layers({}, "--graph")
        self.assertEqual(code, 0, out)
        self.assertIn("app/hub -> app/models  (1 include)", out)
        self.assertIn("tools/remux_cli -> app/stream  (1 include)", out)
        self.assertIn("no circles", out)
        edges = [line for line in out.splitlines() if " -> " in line]
        self.assertEqual(edges, sorted(edges))

    def test_graph_finds_a_circle(self):
        code, out = self.run_layers({"app/models/loop.h": '#pragma once\n#include "hub/hub.h"\n'}, "--graph")
        self.assertEqual(code, 1, out)
        self.assertIn("circle: app/hub -> app/models -> app/hub", out)
        self.assertIn("app/hub/hub.h:2", out)
        self.assertIn("app/models/loop.h:2", out)
        self.assertNotIn("no circles", out)


if __name__ == "__main__":
    unittest.main()
