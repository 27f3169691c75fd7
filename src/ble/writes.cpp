// The chunked write path to the device's write characteristic.
#include <fmt/format.h>

#include <algorithm>

#include "ble/lib_internal.hpp"
#include "log/bytes.hpp"
#include "log/log.hpp"

namespace orvia::ble {

std::size_t ble_mtu() {
    static std::mutex mutex;
    static std::size_t BLE_MTU = 23;
    std::lock_guard lock(mutex);
    return BLE_MTU;
}

Error write_characteristic_not_found(const BdAddr& address) {
    return Error{"Write characteristic not found for peripheral: " + peripheral_id(address)};
}

namespace {

// `data` rendered for a log line, the redacted bytes replaced by a note of their count.
std::string rendered(const Bytes& data, const std::optional<Redaction>& redaction,
                     std::string (*render)(std::span<const std::uint8_t>)) {
    if (!redaction) return render(data);
    // The renderer must return a bracketed, comma-separated list, since the brackets are cut off
    // to join the parts. With 10 bytes, offset 5 and length 3, bytes 0 to 4 are shown, then the
    // note, then bytes 8 and 9. The `min` calls keep both spans within the data.
    std::string out = render(std::span(data).first(std::min(redaction->offset, data.size())));
    out.pop_back();  // "]"
    if (redaction->offset > 0) out += ", ";
    out += fmt::format("<{} bytes hidden>", redaction->length);
    const std::size_t tail = std::min(redaction->offset + redaction->length, data.size());
    if (tail < data.size()) {
        std::string rest = render(std::span(data).subspan(tail));
        // Drops the second list's "[" and keeps its "]", which closes the whole line.
        out += ", " + rest.substr(1);
    } else {
        out += "]";
    }
    return out;
}

// Finds the target characteristic and sends `data` to it in order, one chunk at a time. The first
// failure ends the write, and chunks sent before it are not undone.
asio::awaitable<Status> write_chunks(std::shared_ptr<Adapter> adapter, BdAddr address, Bytes data,
                                     bool without_response) {
    auto found = co_await adapter->find_peripheral(address);
    if (!found) co_return Error{found.error().to_string()};
    auto peripheral = *found;
    const std::uint8_t required = without_response ? props::kWriteWithoutResponse : props::kWrite;
    const auto characteristics = peripheral->characteristics();
    // Takes the first characteristic of a device service that has the property bit for the
    // requested write type. `target` points into the local `characteristics`, which must therefore
    // live until the loop ends.
    auto target = std::find_if(characteristics.begin(), characteristics.end(), [&](const auto& c) {
        return is_device_service(c.service_uuid) && (c.properties & required);
    });
    if (target == characteristics.end()) co_return write_characteristic_not_found(address);
    const WriteType type = without_response ? WriteType::WithoutResponse : WriteType::WithResponse;
    // An ATT write spends 3 bytes on its opcode and handle, so an MTU of 23 leaves 20: 50 bytes go
    // out as 20, 20 and 10.
    const std::size_t chunk = ble_mtu() - 3;
    // Held across all chunks, so that those of two concurrent writes to this peripheral cannot
    // interleave.
    auto guard = co_await peripheral->write_lock().lock();
    // Empty data skips the loop and succeeds without a write.
    for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
        const std::size_t n = std::min(chunk, data.size() - offset);
        Bytes part(data.begin() + static_cast<std::ptrdiff_t>(offset),
                   data.begin() + static_cast<std::ptrdiff_t>(offset + n));
        auto written = co_await peripheral->write(*target, std::move(part), type);
        if (!written) co_return Error{written.error().to_string()};
    }
    co_return Status{};
}

}  // namespace

// Logs and returns every failure. The adapter is checked first, so a missing adapter is reported
// even when the address is bad too.
asio::awaitable<Status> write_value(std::string peripheral_id_text, Bytes data,
                                    bool without_response, std::optional<Redaction> redaction) {
    auto adapter = get_central_adapter();
    if (!adapter) {
        log::error(kTarget, "No central adapter available.");
        co_return Error{"No central adapter available."};
    }
    auto address = parse_bd_addr(peripheral_id_text);
    Status outcome;
    if (!address) {
        outcome = Error{address.error().to_string()};
    } else {
        // Rendering builds texts of the whole data, so it is done only when trace is on. It must
        // come before `data` is moved into `write_chunks`.
        if (log::enabled(log::Level::Trace, kTarget)) {
            log::trace(kTarget, "write_value, peripheral_id: {}, data: {}", peripheral_id(*address),
                       rendered(data, redaction, &log::hex_list_lower));
            log::trace(kTarget, "Writing value to peripheral...");
            log::trace(kTarget, "Writing value to peripheral: {}, data: {}", peripheral_id(*address),
                       rendered(data, redaction, &log::decimal_list));
        }
        outcome = co_await write_chunks(adapter, *address, std::move(data), without_response);
    }
    // Address errors and write errors meet here and are logged once; the missing adapter has
    // returned above with its own line.
    if (!outcome) log::error(kTarget, "Write value process failed: {}", outcome.error().message);
    co_return outcome;
}

}  // namespace orvia::ble
