#!/usr/bin/env python3
"""Writes the dark and light variants of the interface icons.

Each variant is its base file with the one base colour replaced by the theme role's value for
that mode (the values of qml/DesktopTheme.qml). Run after changing an icon or one of these roles:
    python3 scripts/write-themed-icons.py
"""
import pathlib
import re
import sys

ASSETS = pathlib.Path(__file__).resolve().parent.parent / "src/desktop_app/qml/assets"

ROLE_VALUES = {  # role: (dark, light)
    "muted": ("#b9bdce", "#606371"),
    "ink": ("#edeef6", "#191a24"),
    "accentText": ("#191a24", "#ffffff"),
    "accent": ("#b3aaff", "#5146e5"),
    "positive": ("#8cdec0", "#1b7057"),
    "info": ("#b3caff", "#315fb5"),
    "warning": ("#f0cf8b", "#855909"),
}

ICON_ROLES = {
    "chevron-down.svg": "muted",
    "password-eye.svg": "ink",
    "password-eye-off.svg": "ink",
    "source-file.svg": "positive",
    "source-folder.svg": "info",
    "vault-locked.svg": "warning",
    "vault-unlocked.svg": "positive",
    "settings-account.svg": "accent",
    "settings-advanced.svg": "accent",
    "settings-device.svg": "accent",
    "settings-performance.svg": "accent",
    "nav-zorvan-transfer.svg": "ink",
    "nav-zorvan-transfer-selected.svg": "accentText",
    "nav-transfers.svg": "ink",
    "nav-transfers-selected.svg": "accentText",
    "nav-teams.svg": "ink",
    "nav-teams-selected.svg": "accentText",
    "nav-vault.svg": "ink",
    "nav-vault-selected.svg": "accentText",
}

COLOUR = re.compile(r"#[0-9a-fA-F]{6}\b")


def main() -> int:
    themed = ASSETS / "themed"
    themed.mkdir(exist_ok=True)
    for name, role in ICON_ROLES.items():
        base = (ASSETS / name).read_text(encoding="utf-8")
        colours = set(c.lower() for c in COLOUR.findall(base))
        if len(colours) != 1:
            print(f"{name}: expected one colour, found {sorted(colours)}", file=sys.stderr)
            return 1
        for prefix, value in zip(("dark-", "light-"), ROLE_VALUES[role]):
            (themed / (prefix + name)).write_text(COLOUR.sub(value, base), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
