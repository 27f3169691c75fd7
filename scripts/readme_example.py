"""Prints the README's "Use it" example (its first python block), so that it can be type-checked."""

import re
import sys
from pathlib import Path

readme = (Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")
section = readme.split("## Use it", 1)[1]
match = re.search(r"```python\n(.*?)```", section, re.S)
if match is None:
    sys.exit("README.md: no python block under 'Use it'")
sys.stdout.write(match.group(1))
