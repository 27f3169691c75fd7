// JSON text of the device messages, driven by the field tables of messages.hpp: camelCase keys in
// field-number order, defaults left out, enums by member name, bytes as standard base64, floats
// with the shortest round-trip digits. Written only; nothing reads it back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "proto/messages.hpp"

namespace orvia::proto {

struct JsonOptions {
    // Room reserved in the output text before writing.
    std::size_t initial_capacity = 128;
    // Writes a non-empty `WpaConfig.password` as "***" (for log lines only).
    bool mask_password = false;
};

// The complete JSON text of `message`, or the error of the first enum field whose number has no
// name ("Invalid variant <n>").
template <class M>
Result<std::string> to_json(const M& message, const JsonOptions& options = {});

// Appends the JSON object of `message` to `out`. On failure `out` holds a partial text that the
// caller must discard.
template <class M>
Status append_json(std::string& out, const M& message, const JsonOptions& options = {});

// Appends `message` as the member `key` of an object being written: "," unless `first`, then
// the key, ":" and the object.
template <class M>
Status append_json_member(std::string& out, std::string_view key, const M& message, bool first,
                          const JsonOptions& options = {});

// Appends `text` as a JSON string (quoted and escaped).
void append_json_string(std::string& out, std::string_view text);

}  // namespace orvia::proto
