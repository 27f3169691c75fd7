"""Python access to Orvia EEG headsets."""

from ._orvia_sdk import *  # noqa: F401,F403
from ._orvia_sdk import __all__  # noqa: F401
