#!/usr/bin/env python3
"""Checks the files that install VelmoraKIST like a desktop program, and the .deb built from them.

ctest runs two groups: `package_files` (options in step across --help, manual page and completion;
completion behaviour; desktop entry, AppStream metadata, manual page and icons) and `package_deb`
(cpack on the test build tree, then the package's contents, control fields, lintian and a run of the
unpacked program). Paths come from the environment that tests/package/CMakeLists.txt sets.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

# Options that the manual page and the completion already describe but `velmorakist --help` does not
# list yet, because the branches that add them are not merged. Empty this list as they land: the
# test fails once --help lists a pending option, so the list cannot go stale.
PENDING_OPTIONS: set[str] = set()

SOURCE = Path(os.environ.get("VK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY = Path(os.environ.get("VK_BINARY", "velmorakist"))
BUILD = Path(os.environ.get("VK_BUILD_DIR", SOURCE / "build"))
HAVE_GUI = os.environ.get("VK_HAVE_GUI") == "1"
PACKAGING = SOURCE / "packaging"
COMPLETION = PACKAGING / "velmorakist.bash-completion"
MANPAGE = PACKAGING / "velmorakist.1.in"
APP_ID = "example.velmorakist.VelmoraKIST"
ICON_SIZES = (16, 32, 48, 64, 128, 256, 512)
BASH_COMPLETION = Path("/usr/share/bash-completion/bash_completion")

LONG_OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def help_options():
    r = run([str(BINARY), "--help"])
    assert r.returncode == 0, r.stderr
    return set(LONG_OPTION.findall(r.stdout))


def man_options():
    """Long options named in the tags (the line after .TP) of the OPTIONS section."""
    lines = MANPAGE.read_text().splitlines()
    start = lines.index(".SH OPTIONS")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH "))
    tags = [lines[i + 1] for i in range(start, end) if lines[i] == ".TP"]
    return {opt for tag in tags for opt in LONG_OPTION.findall(tag.replace("\\-", "-"))}


def complete(words, cwd=None):
    """What the completion offers for the command line `words`, the last word being completed.

    Sets COMP_* as bash does before it calls a completion function, with bash-completion loaded."""
    line = " ".join(words).replace(" = ", "=")  # bash splits "--opt=value" into three words
    script = (
        f"source {BASH_COMPLETION} && source {COMPLETION} && "
        'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$LINE"; COMP_POINT=${#COMP_LINE}; '
        "_velmorakist velmorakist \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\" && "
        'printf "%s\\n" "${COMPREPLY[@]}"'
    )
    r = run(["bash", "-c", script, "bash", *words], cwd=cwd, env={**os.environ, "LINE": line})
    assert r.returncode == 0, r.stderr
    return set(filter(None, r.stdout.splitlines()))


class OptionsInStep(unittest.TestCase):
    """--help is the truth; the manual page and the completion follow it."""

    @classmethod
    def setUpClass(cls):
        cls.help = help_options()
        cls.man = man_options()
        cls.completion = {w for w in complete(["velmorakist", "--"]) if w.startswith("--")}

    def test_help_lists_the_options_it_is_known_for(self):
        self.assertTrue({"--help", "--version", "--output", "--domain", "--no-geo", "--open"} <= self.help,
                        self.help)

    def test_every_help_option_is_in_the_manual_page_and_the_completion(self):
        self.assertEqual(self.help - self.man, set(), "missing from packaging/velmorakist.1.in")
        self.assertEqual(self.help - self.completion, set(), "missing from packaging/velmorakist.bash-completion")

    def test_only_pending_options_go_beyond_help(self):
        self.assertEqual(self.man - self.help - PENDING_OPTIONS, set(), "in the manual page only")
        self.assertEqual(self.completion - self.help - PENDING_OPTIONS, set(), "in the completion only")

    def test_pending_options_are_not_yet_in_help(self):
        self.assertEqual(PENDING_OPTIONS & self.help, set(),
                         "--help lists these now: remove them from PENDING_OPTIONS in " + __file__)


class Completion(unittest.TestCase):
    """Folders for the positional argument, files for the file options, nothing for free values."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = Path(cls.tmp.name)
        (d / "reports").mkdir()
        for name in ("notes.txt", "city.mmdb", "old.html", "results.json"):
            (d / name).write_text("x")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_offers_by_position(self):
        cases = [
            (["velmorakist", ""], {"reports"}),
            (["velmorakist", "--no-geo", "r"], {"reports"}),
            (["velmorakist", "--no-"], {"--no-geo", "--no-rdns", "--no-dns", "--no-cache"}),
            (["velmorakist", "--ou"], {"--output"}),
            (["velmorakist", "--output", ""], {"reports", "old.html"}),
            (["velmorakist", "--output", "=", ""], {"reports", "old.html"}),
            (["velmorakist", "--json", ""], {"reports", "results.json"}),
            (["velmorakist", "--geo-db", ""], {"reports", "city.mmdb"}),
            (["velmorakist", "--imap-password-file", ""],
             {"reports", "notes.txt", "city.mmdb", "old.html", "results.json"}),
            (["velmorakist", "--domain", ""], set()),
            (["velmorakist", "--imap", ""], set()),
            (["velmorakist", "--cache-days", ""], set()),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(words, cwd=self.tmp.name), expected)

    def test_is_registered_for_the_program(self):
        r = run(["bash", "-c", f"source {BASH_COMPLETION} && source {COMPLETION} && complete -p velmorakist"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("-F _velmorakist velmorakist", r.stdout)


class Metadata(unittest.TestCase):
    """The desktop entry, the AppStream metadata, the manual page and the icons pass their tools."""

    def test_desktop_entry_validates_and_names_the_menu_categories_and_icon(self):
        desktop = PACKAGING / "velmorakist.desktop"
        r = run(["desktop-file-validate", str(desktop)])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        text = desktop.read_text()
        for line in ("Categories=Network;Email;", "Exec=velmorakist", "Icon=velmorakist", "Terminal=false"):
            self.assertIn(line + "\n", text)

    def test_appstream_metadata_validates_and_points_at_the_desktop_entry(self):
        metainfo = BUILD / "packaging" / f"{APP_ID}.metainfo.xml"
        r = run(["appstreamcli", "validate", "--no-net", str(metainfo)])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        text = metainfo.read_text()
        self.assertIn(f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>', text)
        version = run([str(BINARY), "--version"]).stdout.split()[-1]
        self.assertIn(f'<release version="{version}"', text)

    def test_manual_page_renders_without_warnings(self):
        env = {**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "80"}
        r = run(["man", "--warnings", "-E", "UTF-8", "-l", str(BUILD / "packaging" / "velmorakist.1")], env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        for section in ("OPTIONS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"):
            self.assertIn("\n" + section + "\n", r.stdout)
        for variable in ("VELMORAKIST_IMAP_PASSWORD", "VELMORAKIST_GEO_HOST", "VELMORAKIST_DNS_HOST",
                         "VELMORAKIST_RESOLV_CONF", "XDG_CACHE_HOME", "SSL_CERT_FILE"):
            self.assertIn("\n       " + variable + "\n", r.stdout)
        # One example for each source: a folder and an IMAP mailbox.
        examples = r.stdout.split("\nEXAMPLES\n")[1]
        self.assertRegex(examples, r"velmorakist ~/\S+ ")
        self.assertRegex(examples, r"velmorakist --imap imaps://\S+")

    def test_icons_are_square_rgba_pngs_of_their_size(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                head = (PACKAGING / "icons" / f"{size}.png").read_bytes()[:26]
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
                self.assertEqual((width, height, depth, colour), (size, size, 8, 6))


class DebPackage(unittest.TestCase):
    """cpack builds the .deb from the test build tree; the package is checked as a user would get it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)
        r = run(["cpack", "-G", "DEB", "-B", str(cls.dir / "out")], cwd=BUILD)
        if r.returncode != 0:
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        debs = list((cls.dir / "out").glob("velmorakist_*.deb"))
        assert len(debs) == 1, r.stdout
        cls.deb = debs[0]
        cls.root = cls.dir / "root"
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)], check=True)
        cls.version = run([str(BINARY), "--version"]).stdout.split()[-1]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name):
        return run(["dpkg-deb", "--field", str(self.deb), name]).stdout.strip()

    def test_holds_exactly_the_program_and_its_desktop_files(self):
        listing = run(["dpkg-deb", "--contents", str(self.deb)]).stdout.splitlines()
        files = {line.split()[5].lstrip(".") for line in listing if not line.startswith("d")}
        expected = {
            "/usr/bin/velmorakist",
            f"/usr/share/applications/{APP_ID}.desktop",
            f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
            "/usr/share/man/man1/velmorakist.1.gz",
            "/usr/share/bash-completion/completions/velmorakist",
            "/usr/share/doc/velmorakist/copyright",
            "/usr/share/doc/velmorakist/changelog.Debian.gz",
            "/usr/share/lintian/overrides/velmorakist",
        } | {f"/usr/share/icons/hicolor/{s}x{s}/apps/velmorakist.png" for s in ICON_SIZES}
        self.assertEqual(files, expected)

    def test_control_fields_come_from_the_project_and_the_linked_libraries(self):
        self.assertEqual(self.deb.name, f"velmorakist_{self.version}-1_{self.field('Architecture')}.deb")
        self.assertEqual(self.field("Version"), self.version + "-1")
        self.assertEqual(self.field("Section"), "mail")
        self.assertIn("<support@velmorakist.example>", self.field("Maintainer"))
        depends = self.field("Depends")
        for lib in ("libc6", "libcurl4", "libzip4", "libexpat1"):
            self.assertRegex(depends, rf"(^|, ){lib} \(>= ", depends)
        if HAVE_GUI:
            self.assertRegex(depends, r"libqt6widgets6 \(>= ")
            self.assertIn("qt6-qpa-plugins", depends)
            # Sender icons are emoji; the window and the page need a colour emoji font to show them.
            self.assertIn("fonts-noto-color-emoji", self.field("Recommends"))
        self.assertIn("DMARC aggregate reports", self.field("Description"))

    def test_lintian_finds_no_errors(self):
        r = run(["lintian", "--fail-on", "error", "--no-tag-display-limit", str(self.deb)])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_unpacked_program_runs_version_and_a_report_from_samples(self):
        program = self.root / "usr" / "bin" / "velmorakist"
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        env.update(HOME=str(self.dir), XDG_CACHE_HOME=str(self.dir / "cache"))
        r = run([str(program), "--version"], env=env)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"VelmoraKIST {self.version}\n", ""))

        output = self.dir / "report.html"
        r = run([str(program), str(SOURCE / "samples"), "--output", str(output), "--no-geo", "--no-rdns",
                 "--no-dns"], env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.endswith(f"\n\u2713 Report saved to: {output}\n"), r.stdout)
        page = output.read_text()
        self.assertTrue(page.startswith("<!DOCTYPE html>"), page[:100])
        # Every sample was read: one reporter per file, and both domains.
        for name in ("Enterprise Outlook", "google.com", "Yahoo", "example.com", "example.org"):
            self.assertTrue(name in page, name)

    def test_installed_completion_and_manual_page_are_the_checked_ones(self):
        share = self.root / "usr" / "share"
        self.assertEqual((share / "bash-completion" / "completions" / "velmorakist").read_bytes(),
                         COMPLETION.read_bytes())
        r = run(["man", "--warnings", "-l", str(share / "man" / "man1" / "velmorakist.1.gz")],
                env={**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "80"})
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn(f"VelmoraKIST {self.version}", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
