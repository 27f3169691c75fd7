import os
import random
import subprocess

import crcmod.predefined
import pytest

TOOL = os.path.join(os.environ.get("ORVIA_TOOLS_DIR", ""), "proto_frame_tool")
pytestmark = pytest.mark.skipif(not os.path.exists(TOOL), reason="proto_frame_tool not built")


def run(*args):
    return subprocess.run([TOOL, *args], check=True, capture_output=True, text=True).stdout


def test_crc_matches_crcmod():
    modbus = crcmod.predefined.mkCrcFun("modbus")
    rng = random.Random(11)
    cases = [b"", b"\x00", b"123456789"] + [
        bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200))) for _ in range(40)
    ]
    for data in cases:
        assert int(run("crc", data.hex()), 16) == modbus(data), data.hex()


def test_fresh_process_first_id_and_template_line():
    lines = run("fresh").splitlines()
    assert lines[0] == "first_id 1"
    # The template is built once, with one debug line.
    assert lines[1:] == [
        "DEBUG orvia_sdk::proto::msg_builder BuilderType: Orvia, Project ID: 0x0B, "
        "Header version: 2, header_prefix: [56, 4C, 44, 52, 02, 0B]"
    ]
