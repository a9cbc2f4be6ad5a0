#!/usr/bin/env python3
"""Checks that every folder under src/ includes only itself and the folders below it.

    tools/check_layers.py [source root]

The layers, bottom up (a folder may include the folders listed after it):

    ui          -> controller, lan, remote, sage, config, catalogue, platform, core
    controller  -> lan, remote, sage, config, catalogue, platform, core
    lan         -> catalogue, config, platform, core
    remote      -> config, platform, core
    sage        -> platform, core
    config      -> platform, core
    catalogue   -> core
    platform    -> core
    core        -> (nothing)
    host        -> (nothing of the app: only presence_channel.h, shared with ui)
"""
import pathlib
import re
import sys

BELOW = {
    "core": set(),
    "platform": {"core"},
    "catalogue": {"core"},
    "config": {"platform", "core"},
    "sage": {"platform", "core"},
    "remote": {"config", "platform", "core"},
    "lan": {"catalogue", "config", "platform", "core"},
    "controller": {"lan", "remote", "sage", "config", "catalogue", "platform", "core"},
    "ui": {"controller", "lan", "remote", "sage", "config", "catalogue", "platform", "core"},
    "host": set(),
}
SHARED = {"presence_channel.h": {"ui", "host"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent) / "src"
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        relative = path.relative_to(root)
        if len(relative.parts) < 2:
            if relative.name in SHARED:
                continue
            faults.append(f"{relative}: source file outside a folder")
            continue
        folder = relative.parts[0]
        if folder not in BELOW:
            faults.append(f"{relative}: folder {folder}/ has no place in the layers")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target in SHARED:
                if folder not in SHARED[target]:
                    faults.append(f"{relative}: includes {target}, shared only by {sorted(SHARED[target])}")
                continue
            parts = pathlib.PurePosixPath(target).parts
            if len(parts) == 1 or parts[0] not in BELOW:
                # A file of the same folder (the host and the Windows resources use plain names),
                # or the meta-object code moc generates for the file's own header.
                if folder == "host" or (path.parent / target).exists():
                    continue
                if target == f"moc_{path.stem}.cpp" and (path.parent / f"{path.stem}.h").exists():
                    continue
                faults.append(f"{relative}: includes {target} without its folder")
                continue
            if parts[0] != folder and parts[0] not in BELOW[folder]:
                faults.append(f"{relative}: includes {target}, but {parts[0]}/ is not below {folder}/")
    for fault in faults:
        print(fault)
    if not faults:
        print("every include points down")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
