"""The device-message codec against an independent peer: Python's google.protobuf, loaded from
tests/proto/orvia.proto (compiled with protoc at test time).

Our codec is driven through the proto_tool command-line program. Bytes must agree in both
directions: our decoder reads what google.protobuf writes and re-encodes the same bytes, and
google.protobuf parses what we write into the same message. JSON texts are compared with
json_format's, value by value, except where our form follows its own rules (float layout, NaN,
negative zero, unnamed enum numbers); those are checked against the rules themselves.
"""

import base64
import json
import math
import os
import random
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest
from google.protobuf import descriptor, json_format

import device_frames

TOOLS_DIR = os.environ.get("ORVIA_TOOLS_DIR")
if not TOOLS_DIR:
    pytest.skip("ORVIA_TOOLS_DIR is not set", allow_module_level=True)
TOOL = Path(TOOLS_DIR) / "proto_tool"

FD = descriptor.FieldDescriptor
SEED = 20240611
TOP_LEVEL = ["AppMain", "MainApp", "AppBle", "BleApp"]


# ---- the peer ----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def classes():
    return device_frames.messages()


def test_schema_lists_every_message(classes):
    assert len(classes) == 27
    assert set(TOP_LEVEL) <= set(classes)


# ---- our codec, through the tool ---------------------------------------------------------------


class Answer:
    def __init__(self, line):
        parts = line.split("\t")
        self.ok = parts[0] == "ok"
        if self.ok:
            self.bytes = bytes.fromhex(parts[1].replace(" ", ""))
            self.json_ok = parts[2] == "json"
            self.json = parts[3]
        else:
            self.error, self.error_with_path = parts[1], parts[2]


def ask(commands):
    """Runs the tool once over a batch of commands and returns one Answer per command."""
    assert TOOL.exists(), f"{TOOL} is not built"
    result = subprocess.run(
        [str(TOOL)], input="\n".join(commands) + "\n", capture_output=True, text=True, check=True
    )
    lines = result.stdout.splitlines()
    assert len(lines) == len(commands)
    return [Answer(line) for line in lines]


def decode_command(type_name, data):
    return f"decode {type_name} {data.hex()}"


# ---- random messages ---------------------------------------------------------------------------

STRING_PIECES = ["a", "Z", "0", " ", "\t", "\n", '"', "\\", "/", "\x01", "\x7f"]
STRING_PIECES += ["é", "€", "😀", "中"]


def random_float32(rng):
    """Any finite, non-zero float32 (subnormals included), as a Python float."""
    while True:
        value = struct.unpack("<f", struct.pack("<I", rng.getrandbits(32)))[0]
        if math.isfinite(value) and value != 0.0:
            return value


def random_uint32(rng):
    return rng.getrandbits(rng.randint(1, 32)) or 1


def random_scalar(rng, field):
    """A non-default value for a scalar field; enums get named members."""
    if field.type == FD.TYPE_UINT32:
        return random_uint32(rng)
    if field.type == FD.TYPE_ENUM:
        return rng.choice([v.number for v in field.enum_type.values if v.number])
    if field.type == FD.TYPE_BOOL:
        return True
    if field.type == FD.TYPE_FLOAT:
        return random_float32(rng)
    if field.type == FD.TYPE_STRING:
        return "".join(rng.choice(STRING_PIECES) for _ in range(rng.randint(1, 12)))
    if field.type == FD.TYPE_BYTES:
        return rng.randbytes(rng.choice([1, 2, 3, 6, 40, 108]))
    raise AssertionError(f"unexpected type of field {field.name}")


def fill(rng, message, density):
    for field in message.DESCRIPTOR.fields:
        if rng.random() >= density:
            continue
        if field.type == FD.TYPE_MESSAGE:
            # Nested parts get denser, so the deepest levels are reached too.
            sub = getattr(message, field.name)
            sub.SetInParent()
            fill(rng, sub, min(1.0, density * 0.9 + 0.1))
        else:
            setattr(message, field.name, random_scalar(rng, field))
    return message


def random_messages(classes, count, seed):
    rng = random.Random(seed)
    for name in sorted(classes):
        for i in range(count):
            density = (0.15, 0.5, 0.9)[i % 3]
            yield name, fill(rng, classes[name](), density)


# ---- JSON expectations -------------------------------------------------------------------------


def pairs(text):
    """JSON text as nested lists of (key, value) pairs, so member order counts, with numbers
    that have a fraction or an exponent read as float32: both texts name the same float32 but
    may do so with different digits (json_format rounds to at least six)."""
    return json.loads(text, object_pairs_hook=list, parse_float=np.float32)


def peer_json(message):
    return pairs(json_format.MessageToJson(message, indent=None))


def float_text(value):
    """The float layout of our JSON, computed from numpy's shortest round-trip digits."""
    if not math.isfinite(value):
        return "null"
    scientific = np.format_float_scientific(np.float32(value), unique=True, trim="-")
    sign = "-" if scientific.startswith("-") else ""
    mantissa, exponent = scientific.lstrip("-").split("e")
    digits = mantissa.replace(".", "")
    e, n = int(exponent), len(digits)
    if -6 <= e <= 12:
        if e >= n - 1:
            return sign + digits + "0" * (e - n + 1) + ".0"
        if e >= 0:
            return sign + digits[: e + 1] + "." + digits[e + 1 :]
        return sign + "0." + "0" * (-e - 1) + digits
    fraction = "." + digits[1:] if n > 1 else ""
    return sign + digits[0] + fraction + ("e-" if e < 0 else "e+") + str(abs(e))


# ---- both directions ---------------------------------------------------------------------------


def test_we_read_and_rewrite_what_the_peer_writes(classes):
    cases = list(random_messages(classes, 100, SEED))
    commands = [decode_command(name, m.SerializeToString(deterministic=True)) for name, m in cases]
    answers = ask(commands)
    for (name, message), answer in zip(cases, answers):
        expected = message.SerializeToString(deterministic=True)
        assert answer.ok, (name, expected.hex(), answer.error_with_path)
        assert answer.bytes == expected, name
        assert answer.json_ok, (name, answer.json)
        assert pairs(answer.json) == peer_json(message), name


def test_peer_reads_what_we_write(classes):
    names = sorted(classes)
    commands = [f"random {name} {SEED + i}" for name in names for i in range(60)]
    for command, answer in zip(commands, ask(commands)):
        name = command.split()[1]
        assert answer.ok
        parsed = classes[name].FromString(answer.bytes)
        assert parsed.SerializeToString(deterministic=True) == answer.bytes, name
        assert answer.json_ok
        assert pairs(answer.json) == peer_json(parsed), name


def noisy_encoding(rng, message):
    """An encoding that google.protobuf and our decoder must read as `message`: fields in random
    order, singular ones sometimes split into two occurrences that merge (or whose last wins),
    and unknown fields of every wire type, groups included, sprinkled in at every level."""
    chunks = []
    for field, value in message.ListFields():
        key = lambda wire: varint(field.number << 3 | wire)
        if field.type == FD.TYPE_MESSAGE:
            if rng.random() < 0.3:
                # Two occurrences: the first holds some fields, the second the rest and they merge.
                first = type(value)()
                for sub_field, sub_value in value.ListFields():
                    if rng.random() < 0.5:
                        if sub_field.type == FD.TYPE_MESSAGE:
                            getattr(first, sub_field.name).CopyFrom(sub_value)
                        else:
                            setattr(first, sub_field.name, sub_value)
                for part in (first, value):
                    body = noisy_encoding(rng, part)
                    chunks.append(key(2) + varint(len(body)) + body)
            else:
                body = noisy_encoding(rng, value)
                chunks.append(key(2) + varint(len(body)) + body)
        else:
            single = type(message)()
            setattr(single, field.name, value)
            encoded = single.SerializeToString()
            if rng.random() < 0.2:
                # An earlier occurrence that the last one replaces.
                decoy = type(message)()
                setattr(decoy, field.name, random_scalar(rng, field))
                chunks.append(decoy.SerializeToString() + encoded)
                continue
            chunks.append(encoded)
    rng.shuffle(chunks)
    defined = {field.number for field in message.DESCRIPTOR.fields}
    unknown_numbers = [n for n in range(1, 40) if n not in defined] + [536870911]
    for _ in range(rng.randint(0, 3)):
        unknown = unknown_field(rng, rng.choice(unknown_numbers), 2)
        chunks.insert(rng.randint(0, len(chunks)), unknown)
    return b"".join(chunks)


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def unknown_field(rng, number, depth):
    wire = rng.choice([0, 1, 2, 5] + ([3] if depth else []))
    key = varint(number << 3 | wire)
    if wire == 0:
        return key + varint(rng.getrandbits(64))
    if wire == 1:
        return key + rng.randbytes(8)
    if wire == 5:
        return key + rng.randbytes(4)
    if wire == 2:
        body = rng.randbytes(rng.randint(0, 6))
        return key + varint(len(body)) + body
    count = rng.randint(0, 3)
    inner = b"".join(unknown_field(rng, rng.randint(1, 2000), depth - 1) for _ in range(count))
    return key + inner + varint(number << 3 | 4)


def test_merges_repeats_and_skips_unknown_fields_like_the_peer(classes):
    rng = random.Random(SEED + 1)
    cases = []
    for name, message in random_messages(classes, 60, SEED + 2):
        noisy = noisy_encoding(rng, message)
        peer = classes[name].FromString(noisy)
        peer.DiscardUnknownFields()  # we drop unknown fields; the peer keeps them
        assert peer == message, name  # the noisy encoding means what it should
        cases.append((name, noisy, peer))
    answers = ask([decode_command(name, noisy) for name, noisy, _ in cases])
    for (name, noisy, peer), answer in zip(cases, answers):
        assert answer.ok, (name, noisy.hex(), answer.error_with_path)
        assert answer.bytes == peer.SerializeToString(deterministic=True), (name, noisy.hex())


# ---- edge values -------------------------------------------------------------------------------


def float_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def test_edge_values_agree_with_the_peer(classes):
    MainApp, Xyz = classes["MainApp"], classes["Xyz"]
    inputs = {
        "largest uint32": ("MainApp", MainApp(msg_id=0xFFFFFFFF).SerializeToString()),
        "msg_id above 32 bits keeps the low bits": ("MainApp", bytes.fromhex("08 8780808010")),
        "non-minimal varint": ("MainApp", bytes.fromhex("08818080808000")),
        "ten-byte varint": ("MainApp", bytes.fromhex("08ffffffffffffffffff01")),
        "largest enum number": ("EegConfig", bytes.fromhex("10ffffffff07")),
        "empty sub-messages are kept": ("AppMain", bytes.fromhex("1a00220032003a00")),
        "empty strings and bytes": ("MainApp", bytes.fromhex("32060a0012001a00")),
        "nested unknown groups": (
            "AppMain",
            bytes.fromhex("0801" + "7b" * 50 + "0803" + "7c" * 50),
        ),
        "unknown fields of every wire type": (
            "AppMain",
            bytes.fromhex("1005 49 0102030405060708 7a03616263 7d01020304 f8ffffff0f01"),
        ),
        "quiet NaN bits": ("Xyz", Xyz(x=float_bits(0x7FC00000)).SerializeToString()),
        "negative NaN bits": ("Xyz", bytes.fromhex("0d0000c0ff")),
        "infinities": ("Xyz", Xyz(x=math.inf, y=-math.inf).SerializeToString()),
        "subnormal": ("Xyz", Xyz(z=float_bits(1)).SerializeToString()),
    }
    answers = ask([decode_command(t, data) for t, data in inputs.values()])
    for (case, (type_name, data)), answer in zip(inputs.items(), answers):
        peer = classes[type_name].FromString(data)
        peer.DiscardUnknownFields()
        assert answer.ok, (case, answer.error_with_path)
        assert answer.bytes == peer.SerializeToString(deterministic=True), case
        parsed = classes[type_name].FromString(answer.bytes)
        parsed.DiscardUnknownFields()
        assert parsed.SerializeToString(deterministic=True) == answer.bytes, case


def test_negative_zero_is_not_written(classes):
    # google.protobuf writes a proto3 float whose bits are not all zero, so it writes -0.0; ours
    # counts negative zero as 0.0 and leaves it out of both encodings.
    Xyz = classes["Xyz"]
    data = Xyz(x=-0.0, y=1.5).SerializeToString()
    assert data.hex() == "0d00000080" + "150000c03f"
    (answer,) = ask([decode_command("Xyz", data)])
    assert answer.bytes.hex() == "150000c03f"
    assert answer.json == '{"y":1.5}'


def test_json_forms_that_follow_their_own_rules(classes):
    # NaN and the infinities are null (json_format writes "NaN"/"Infinity" strings); an enum number
    # without a name fails the whole text (json_format writes the number).
    Xyz, EegConfig, MainApp = classes["Xyz"], classes["EegConfig"], classes["MainApp"]
    special = Xyz(x=math.nan, y=math.inf, z=-math.inf)
    unnamed = MainApp(msg_id=3)
    unnamed.eeg.data.lead_off_chip = 5
    negative = EegConfig()
    negative.gain = -1
    answers = ask([decode_command(t, m.SerializeToString()) for t, m in
                   [("Xyz", special), ("MainApp", unnamed), ("EegConfig", negative)]])
    assert answers[0].json == '{"x":null,"y":null,"z":null}'
    assert peer_json(special) == [("x", "NaN"), ("y", "Infinity"), ("z", "-Infinity")]
    assert (answers[1].json_ok, answers[1].json) == (False, "Invalid variant 5")
    assert (answers[2].json_ok, answers[2].json) == (False, "Invalid variant -1")
    assert answers[2].bytes.hex() == "10ffffffffffffffffff01"


def test_float_layout(classes):
    # json_format writes floats through Python's repr ("1e-07", "30000000000.0"); ours has its own
    # layout of the shortest digits, so each text is checked against that layout, built here from
    # numpy's shortest round-trip digits, over random bit patterns and the boundaries of the layout.
    rng = random.Random(SEED + 3)
    values = [random_float32(rng) for _ in range(3000)]
    boundaries = (1.0, 0.1, 12.25, 1e-6, 9.9999e-7, 1e-7, 1e12, 9.99999e12, 1e13, 1.5e13, 3e10)
    values += [float(np.float32(v)) for v in boundaries + (123456789.0,)]
    values += [float_bits(b) for b in (1, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF)]
    Xyz = classes["Xyz"]
    answers = ask([decode_command("Xyz", Xyz(x=v).SerializeToString()) for v in values])
    for value, answer in zip(values, answers):
        assert answer.json == '{"x":' + float_text(value) + "}", value
        assert np.float32(json.loads(answer.json)["x"]) == np.float32(value)


def test_json_strings_and_bytes(classes):
    DeviceInfo = classes["DeviceInfo"]
    message = DeviceInfo(model='tab\there "q" \\ \x01\x1f\x7f é 😀', mac=bytes(range(250, 256)))
    (answer,) = ask([decode_command("DeviceInfo", message.SerializeToString())])
    assert answer.json == (
        '{"model":"tab\\there \\"q\\" \\\\ \\u0001\\u001f\x7f é 😀","mac":"'
        + base64.b64encode(bytes(range(250, 256))).decode()
        + '"}'
    )
    assert pairs(answer.json) == peer_json(message)


# ---- inputs that neither accepts ---------------------------------------------------------------


def test_malformed_inputs_are_refused_by_both(classes):
    cases = {
        "truncated varint": ("MainApp", "0880", "invalid varint"),
        "eleven-byte varint": ("MainApp", "08ffffffffffffffffffff01", "invalid varint"),
        "length past the end": ("MainApp", "3205 0a", "buffer underflow"),
        "lying length": ("MainApp", "32ffffffff0f", "buffer underflow"),
        "float past the end": ("Xyz", "0d0000", "buffer underflow"),
        "field 0": ("AppMain", "0001", "invalid tag value: 0"),
        "wire type 6": ("AppMain", "0e", "invalid wire type value: 6"),
        "bad UTF-8": ("BleApp", "1a030a01ff", "invalid string value: data is not UTF-8 encoded"),
        "surrogate": ("WpaConfig", "1203eda080", "invalid string value: data is not UTF-8 encoded"),
        "mismatched end group": ("AppMain", "7b0801 74", "unexpected end group tag"),
        "stray end group": ("AppMain", "14", "unexpected end group tag"),
        "unclosed group": ("AppMain", "7b0801", "invalid varint"),
    }
    answers = ask([f"decode {t} {h}" for t, h, _ in cases.values()])
    for (case, (type_name, hex_text, description)), answer in zip(cases.items(), answers):
        assert not answer.ok and answer.error == description, case
        with pytest.raises(Exception):
            classes[type_name].FromString(bytes.fromhex(hex_text.replace(" ", "")))


def test_known_field_with_another_wire_type_fails(classes):
    # google.protobuf reads a known field number arriving with another wire type as an unknown
    # field; ours refuses it, naming both wire types and the field path.
    (answer,) = ask(["decode AppMain 1a0412020a00"])
    assert not answer.ok
    assert answer.error_with_path == (
        "EegConfig.freq: EegAcqRequest.config: AppMain.eeg: "
        "invalid wire type: LengthDelimited (expected Varint)"
    )
    assert classes["AppMain"].FromString(bytes.fromhex("1a0412020a00")).eeg.HasField("config")
