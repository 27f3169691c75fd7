"""PyTcpClient against the simulated headset and plain asyncio servers on 127.0.0.1 and [::1]."""

import asyncio
import json
import threading
import time

import pytest

import simulated_headset as sim

ONE_SHOT = 30


def run(coro, limit=ONE_SHOT):
    return asyncio.run(asyncio.wait_for(coro, limit))


@pytest.fixture()
def mod(testing):
    for setter in ("set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback",
                   "set_msg_resp_callback"):
        getattr(testing, setter)(None)
    testing.reset_data_paths()
    yield testing
    for setter in ("set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback",
                   "set_msg_resp_callback"):
        getattr(testing, setter)(None)
    testing.reset_data_paths()


class Collector:
    def __init__(self):
        self.items = []
        self.lock = threading.Lock()

    def __call__(self, *args):
        with self.lock:
            self.items.append(args[0] if len(args) == 1 else args)

    def snapshot(self):
        with self.lock:
            return list(self.items)


async def until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.01)


def app_frame(**fields):
    msg = sim.messages()["AppMain"](**fields)
    return sim.build_frame(msg.SerializeToString(), sim.APP, sim.MCU)


def test_streams_from_the_headset_and_answers_commands(mod):
    async def main():
        m = sim.messages()
        answers, eeg = Collector(), Collector()
        mod.set_msg_resp_callback(answers)
        mod.set_eeg_data_callback(eeg)
        mod.set_cfg(50, 100, 250)
        async with sim.SimulatedHeadset() as headset:
            client = mod.PyTcpClient("127.0.0.1", headset.port)
            parser = mod.MessageParser("dev", mod.MsgType.Orvia)
            assert await client.start_data_stream(parser) == ()
            frame = app_frame(msg_id=42, device_info_req=m["BoolValue"](value=True))
            assert await client.send_command(42, frame) == 42
            await until(lambda: answers.snapshot())
            device_id, text = answers.snapshot()[0]
            assert device_id == "dev"
            assert json.loads(text)["Mcu2App"]["msgId"] == 42
            await client.send_command(43, app_frame(msg_id=43, eeg=m["EegAcqRequest"](
                enable=m["BoolValue"](value=True), mode=1)))
            await until(lambda: len(eeg.snapshot()) >= 3)
            assert await client.disconnect_tcp() == ()
            assert [c.msg_id for c in headset.commands()] == [42, 43]

    run(main())
