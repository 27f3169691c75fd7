"""Prints the README's "Use it" examples (its python blocks, one after the other), so that they can
be type-checked."""

import re
import sys
from pathlib import Path

readme = (Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")
section = readme.split("## Use it", 1)[1].split("\n## ", 1)[0]
blocks = re.findall(r"```python\n(.*?)```", section, re.S)
if not blocks:
    sys.exit("README.md: no python block under 'Use it'")
sys.stdout.write("\n\n".join(blocks))
