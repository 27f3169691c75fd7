"""Python access to Orvia EEG headsets."""

from importlib.metadata import version as _version

from ._orvia_sdk import *  # noqa: F401,F403
from ._orvia_sdk import __all__  # noqa: F401

__version__ = _version("orvia_sdk")
