"""Python access to Orvia EEG headsets."""

import typing as _typing
from importlib.metadata import version as _version

from ._orvia_sdk import *  # noqa: F401,F403
from ._orvia_sdk import ArgumentRangeError, __all__  # noqa: F401

__version__ = _version("orvia_sdk")


class EegBatch(_typing.TypedDict):
    """The dict the EEG callable receives for every batch (set_eeg_data_callback)."""
    sequence_numbers: list[int]
    lsl_timestamps: list[float]
    channels: list[float]
    rows: int
    cols: int
    stats: list[int]
