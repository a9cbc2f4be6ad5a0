#!/usr/bin/env python3
"""Checks that every folder includes only itself and the folders below it, in src/ and in tests/.

    tools/check_layers.py [source root]      check src/, tests/ and the README's table
    tools/check_layers.py --table            print the table of layers (the README holds it)

In src/, a folder includes its own files and the folders of its row below. In tests/, the tests of
a folder (tests/lan/ for src/lan/) include what that folder may include, and the shared helpers of
tests/support/, whose own includes must then be allowed to that test too. tests/host/ tests the
host, which shares only src/presence_channel.h with ui. bench/ and fuzz/ sit above everything.
"""
import pathlib
import re
import sys

# Top down: each folder and the folders it may include.
LAYERS = [
    ("ui", ["controller", "lan", "remote", "sage", "config", "catalogue", "platform", "core"]),
    ("controller", ["lan", "remote", "sage", "config", "catalogue", "platform", "core"]),
    ("lan", ["catalogue", "config", "platform", "core"]),
    ("remote", ["config", "platform", "core"]),
    ("sage", ["platform", "core"]),
    ("config", ["platform", "core"]),
    ("catalogue", ["core"]),
    ("platform", ["core"]),
    ("core", []),
    ("host", []),
]
BELOW = {name: set(below) for name, below in LAYERS}
SHARED = {"presence_channel.h": {"ui", "host"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
README_BEGIN = "<!-- layers: tools/check_layers.py --table -->"
README_END = "<!-- end of layers -->"


def table() -> str:
    lines = ["| Folder | May include |", "|---|---|"]
    for name, below in LAYERS:
        allowed = ", ".join(f"`{b}`" for b in below) if below else "nothing of the app" + (
            ": only `src/presence_channel.h`, shared with `ui`" if name == "host" else "")
        lines.append(f"| `{name}` | {allowed} |")
    return "\n".join(lines)


class Checker:
    def __init__(self, root: pathlib.Path):
        self.root = root
        self.src = root / "src"
        self.support = root / "tests" / "support"
        self.faults: list[str] = []

    def allows(self, folder: str, target: str) -> bool:
        parts = pathlib.PurePosixPath(target).parts
        return parts[0] == folder or parts[0] in BELOW[folder]

    def check_src(self) -> None:
        for path in sorted(self.src.rglob("*")):
            if path.suffix not in {".h", ".cpp"}:
                continue
            relative = path.relative_to(self.src)
            if len(relative.parts) < 2:
                if relative.name not in SHARED:
                    self.fault(path, "source file outside a folder")
                continue
            folder = relative.parts[0]
            if folder not in BELOW:
                self.fault(path, f"folder {folder}/ has no place in the layers")
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                self.check_include(path, folder, target)

    def check_include(self, path: pathlib.Path, folder: str, target: str, via: str = "") -> None:
        how = f" (through {via})" if via else ""
        if target in SHARED:
            if folder not in SHARED[target]:
                self.fault(path, f"includes {target}{how}, shared only by {sorted(SHARED[target])}")
            return
        parts = pathlib.PurePosixPath(target).parts
        if len(parts) == 1 or parts[0] not in BELOW:
            # A file of the same folder (the host and the Windows resources use plain names), the
            # meta-object code moc generates for the file's own header, or a shared test helper.
            if (path.parent / target).exists() or (folder == "host" and path.is_relative_to(self.src)):
                return
            if target == f"moc_{path.stem}.cpp" and (path.parent / f"{path.stem}.h").exists():
                return
            helper = self.support / pathlib.PurePosixPath(target).name
            if path.is_relative_to(self.root / "tests") and helper.exists():
                self.check_helper(path, folder, helper, via)
                return
            self.fault(path, f"includes {target}{how} without its folder")
            return
        if not self.allows(folder, target):
            self.fault(path, f"includes {target}{how}, but {parts[0]}/ is not below {folder}/")

    def check_helper(self, path: pathlib.Path, folder: str, helper: pathlib.Path, via: str) -> None:
        # What a shared helper includes counts as included by the test that uses it.
        chain = f"{via} > {helper.name}" if via else helper.name
        for target in INCLUDE.findall(helper.read_text(encoding="utf-8")):
            if target != helper.name:
                self.check_include(path, folder, target, chain)

    def check_tests(self) -> None:
        tests = self.root / "tests"
        for path in sorted(tests.rglob("*")):
            if path.suffix not in {".h", ".cpp"} or path.is_relative_to(self.support):
                continue
            folder = path.relative_to(tests).parts[0]
            if folder not in BELOW:
                # Drivers of the Windows program and the like: plain programs, no app code.
                for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                    if not (path.parent / target).exists():
                        self.fault(path, f"includes {target}, but tests/{folder}/ tests no folder of src/")
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                self.check_include(path, folder, target)

    def check_readme(self) -> None:
        readme = (self.root / "README.md").read_text(encoding="utf-8")
        begin, end = readme.find(README_BEGIN), readme.find(README_END)
        if begin < 0 or end < 0 or readme[begin + len(README_BEGIN):end].strip() != table():
            self.faults.append(f"README.md: the table of layers between {README_BEGIN} and {README_END} "
                               "differs from tools/check_layers.py --table")

    def fault(self, path: pathlib.Path, text: str) -> None:
        self.faults.append(f"{path.relative_to(self.root)}: {text}")


def main() -> int:
    if sys.argv[1:] == ["--table"]:
        print(table())
        return 0
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    checker = Checker(root)
    checker.check_src()
    checker.check_tests()
    checker.check_readme()
    for fault in checker.faults:
        print(fault)
    if not checker.faults:
        print("every include points down, in src/ and tests/, as the README's table says")
    return 1 if checker.faults else 0


if __name__ == "__main__":
    sys.exit(main())
