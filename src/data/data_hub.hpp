// The single entry of the data paths: the frame parser calls `handle_message` for every decoded
// message, on the thread that feeds it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "proto/msg_parser.hpp"
#include "proto/orvia/parsed_message.hpp"

namespace orvia::data {

void handle_message(std::string device_id, const proto::ParsedMessage& message);

// A parser for a user's stream: every message it decodes goes through `handle_message` first.
proto::MessageParser make_parser(std::string device_id, proto::MsgType type);

// Receives the battery level of hardware-information reports; empty unless a sink is set.
using BatteryLevelSink = std::function<void(std::uint8_t level)>;
void set_battery_level_sink(BatteryLevelSink sink);

}  // namespace orvia::data
