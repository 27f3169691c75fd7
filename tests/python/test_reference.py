"""The reference (docs/api.md) and the package's own description of itself."""

import re
import tomllib
from pathlib import Path

import orvia_sdk as sdk

ROOT = Path(__file__).resolve().parents[2]


def test_reference_has_one_entry_per_exported_name():
    text = (ROOT / "docs" / "api.md").read_text(encoding="utf-8")
    entries = re.findall(r"^### `(\w+)`$", text, re.M)
    doubled = sorted({name for name in entries if entries.count(name) > 1})
    assert doubled == []
    assert sorted(entries) == sorted(sdk.__all__)


def test_version_is_the_installed_distribution_version():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    assert sdk.__version__ == project["version"]
