// Drives the system's BLE central from the Python tests, one command per stdin line, one answer
// line per command on stdout ("ok ...", "error ..."); adapter events and characteristic values
// arrive as "event ..." and "value ..." lines whenever they come.
//   adapters                          lists the adapters ("; <info> <state>"), and whether the
//                                     first is the object the previous call gave
//   events                            starts printing the first adapter's events
//   scan [uuid,...]  | stopscan       starts or stops a scan
//   props <addr>                      name, RSSI, manufacturer data, services
//   connect <addr>   | disconnect <addr> | connected <addr>
//   gatt <addr> cached|uncached       the services, characteristics and descriptors
//   read <addr> <char>                | write <addr> <char> <hex> command|request
//   subscribe <addr> <char>           value-changed handler, then the notify configuration
//   stopnotify <addr> <char>          the configuration back to none
//   battery <addr>                    prints the battery level the system keeps for the device
//                                     ("value battery <level> first|changed")
//   paired <addr>    | pair <addr>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ble/platform/backend.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace orvia::ble;
using orvia::runtime::block_on;
using orvia::runtime::shared_runtime;
namespace platform = orvia::ble::platform;

// Held for each whole output line: besides the command loop, the event task and the battery and
// value handlers print too, and their text could otherwise mix within a line.
std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Stdout to a pipe is normally block-buffered, so without the flush a test would wait for an
    // answer still sitting in the buffer.
    std::fflush(stdout);
}

// Two lower-case digits per byte with no separator: the bytes 0x0a, 0xff give "0aff", and no bytes
// give an empty string.
std::string hex(const Bytes& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

Bytes unhex(const std::string& text) {
    Bytes out;
    // Writing the bound as `i + 1 < size` keeps empty text from wrapping the unsigned size, and
    // makes each step read a full pair: "0aff" gives 0x0a at i = 0 and 0xff at i = 2.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::optional<BdAddr> address_of(const std::string& text) {
    // Six two-digit groups and five separators make 17 characters; any other length is refused
    // before a digit is read.
    if (text.size() != 17) return std::nullopt;
    BdAddr address;
    for (std::size_t i = 0; i < 6; ++i) {
        // Each group starts three characters after the last, so in "11:22:33:44:55:66" i = 2 reads
        // from position 6 and stores 0x33. Bytes keep their written order, and the separators are
        // skipped without being compared.
        address.bytes[i] = static_cast<std::uint8_t>(std::stoul(text.substr(i * 3, 2), nullptr, 16));
    }
    return address;
}

std::string event_text(const CentralEvent& event) {
    // `if constexpr` compiles each branch only for its own event type, which lets a branch use
    // members the other events lack. The last `else` takes every alternative not named above it,
    // so a new event type needs its own branch or it would be printed as a disconnection.
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::StateUpdate>) {
                return fmt::format("StateUpdate {}", to_string(e.state));
            } else if constexpr (std::is_same_v<E, event::ManufacturerDataAdvertisement>) {
                std::string data;
                // Each entry brings its own leading space, so an empty map adds nothing. Id 0x1234
                // with bytes 0x02, 0x15 gives " 1234=0215".
                for (const auto& [id, bytes] : e.manufacturer_data) data += fmt::format(" {:04x}={}", id, hex(bytes));
                return fmt::format("ManufacturerData {}{}", e.address.to_string(), data);
            } else if constexpr (std::is_same_v<E, event::ServiceDataAdvertisement>) {
                return fmt::format("ServiceData {} {}", e.address.to_string(), e.service_data.size());
            } else if constexpr (std::is_same_v<E, event::ServicesAdvertisement>) {
                std::string uuids;
                for (const auto& uuid : e.services) uuids += " " + uuid.to_string();
                return fmt::format("Services {}{}", e.address.to_string(), uuids);
            } else if constexpr (std::is_same_v<E, event::DeviceDiscovered>) {
                return "DeviceDiscovered " + e.address.to_string();
            } else if constexpr (std::is_same_v<E, event::DeviceUpdated>) {
                return "DeviceUpdated " + e.address.to_string();
            } else if constexpr (std::is_same_v<E, event::DeviceConnected>) {
                return "DeviceConnected " + e.address.to_string();
            } else {
                return "DeviceDisconnected " + e.address.to_string();
            }
        },
        event);
}

// Runs one command at a time and keeps the chosen adapter between them. Peripherals and
// characteristics are looked up again for each command that needs them.
class Session {
  public:
    // The checks go from commands that need nothing to those that need an adapter, then an
    // address, then a characteristic. An unknown word is therefore reported by the first check it
    // fails: "error no adapter" before `adapters` has found one, "error usage" without arguments,
    // and "error unknown command" only once a characteristic was found.
    std::string run(const std::string& line) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        std::vector<std::string> args;
        // Arguments split at white space, which is why the UUID list of `scan` is joined by
        // commas.
        for (std::string arg; in >> arg;) args.push_back(arg);
        if (command == "adapters") return adapters();
        if (!adapter_) return "error no adapter";
        if (command == "events") return events();
        if (command == "scan") return scan(args.empty() ? "" : args[0]);
        if (command == "stopscan") return result(block_on(adapter_->stop_scan()));
        if (args.empty()) return "error usage";
        auto peripheral = find(args[0]);
        if (!peripheral) return "error " + peripheral.error().to_string();
        // The first star unwraps the result, the second the shared pointer. `peripheral` stays in
        // scope to the end of the call and keeps `p` valid.
        auto& p = **peripheral;
        if (command == "props") return props(p);
        if (command == "connect") return result(block_on(p.connect()));
        if (command == "disconnect") return result(block_on(p.disconnect()));
        if (command == "connected") return fmt::format("ok {}", block_on(p.is_connected()));
        if (command == "paired") return fmt::format("ok {}", *block_on(p.is_paired()));
        if (command == "pair") {
            auto status = block_on(p.pair());
            if (!status) return "error " + status.error().debug();
            // "ok" only says that the request returned a status; the outcome is the number after
            // it.
            return fmt::format("ok {}", status->value);
        }
        if (command == "battery") {
            // The handler captures nothing, so it can run after this command has returned. Its
            // lines are separate from the "ok" answer, and a reader should not rely on which comes
            // first.
            p.add_battery_handler([](std::uint8_t level, bool changed) {
                say(fmt::format("value battery {} {}", level, changed ? "changed" : "first"));
            });
            return "ok";
        }
        // Any second word other than "cached" selects the uncached mode.
        if (command == "gatt" && args.size() == 2) return gatt(p, args[1] == "cached" ? CacheMode::Cached : CacheMode::Uncached);
        if (args.size() < 2) return "error usage";
        // From here on the second argument names a characteristic, resolved through the cached
        // services.
        auto characteristic = find_characteristic(p, args[1]);
        if (!characteristic) return "error no such characteristic";
        if (command == "read") {
            auto value = block_on(characteristic->read());
            if (!value) return "error " + value.error().debug();
            return "ok " + hex(value->second);
        }
        if (command == "write" && args.size() == 4) {
            // Any word other than "command" asks for a write with response. The four arguments are
            // address, characteristic, hex and type; with another count the command falls through
            // to the unknown-command answer.
            auto type = args[3] == "command" ? WriteType::WithoutResponse : WriteType::WithResponse;
            auto status = block_on(characteristic->write(unhex(args[2]), type));
            if (!status) return "error " + status.error().debug();
            return "ok";
        }
        if (command == "subscribe") {
            const std::string uuid = characteristic->uuid().to_string();
            // The handler goes in before notifications are switched on, so a value sent right
            // after the configuration write already has a receiver. It captures its own copy of
            // the UUID text because it runs after this function has returned.
            auto token = characteristic->add_value_changed([uuid](Bytes value) { say("value " + uuid + " " + hex(value)); });
            if (!token) return "error " + token.error().debug();
            auto status = block_on(characteristic->write_client_configuration(ClientConfig::Notify));
            if (!status) return "error " + status.error().debug();
            return "ok";
        }
        if (command == "stopnotify") {
            auto status = block_on(characteristic->write_client_configuration(ClientConfig::None));
            if (!status) return "error " + status.error().debug();
            return "ok";
        }
        return "error unknown command";
    }

  private:
    static std::string result(const BleResult<void>& r) { return r ? "ok" : "error " + r.error().to_string(); }

    std::string adapters() {
        auto list = block_on(platform::central()->adapters());
        if (!list) return "error " + list.error().to_string();
        std::string out = fmt::format("ok {}", list->size());
        for (const auto& adapter : *list) {
            out += fmt::format("; {} {}", *block_on(adapter->info()), to_string(*block_on(adapter->state())));
        }
        auto first = list->empty() ? nullptr : list->front();
        // Compares object identity, not the printed info, and must come before the assignment
        // below. The first call finds a null `adapter_` and so never reports the same object.
        if (first && first == adapter_) out += " (same object)";
        // An empty list stores null here, after which commands that need an adapter answer with an
        // error. A failed query returned earlier and keeps the previous adapter.
        adapter_ = first;
        return out;
    }

    std::string events() {
        auto stream = block_on(adapter_->events());
        if (!stream) return "error " + stream.error().to_string();
        std::shared_ptr<platform::EventStream> shared = std::move(*stream);
        // The stream is passed as a parameter, not captured: the coroutine frame keeps its own
        // copy of parameters, while captures would die with the temporary lambda at the end of
        // this statement. The task runs on in the background until `next` gives an empty result.
        orvia::runtime::spawn([](std::shared_ptr<platform::EventStream> s) -> asio::awaitable<void> {
            while (auto event = co_await s->next()) say("event " + event_text(*event));
        }(shared));
        return "ok";
    }

    std::string scan(const std::string& list) {
        std::vector<Uuid> uuids;
        std::istringstream in(list);
        for (std::string text; std::getline(in, text, ',');) {
            // Text that does not parse as a hyphenated UUID is left out. An empty argument yields
            // no pieces at all, so `start_scan` gets an empty list.
            if (auto uuid = Uuid::from_hyphenated(text)) uuids.push_back(*uuid);
        }
        return result(block_on(adapter_->start_scan(uuids)));
    }

    BleResult<std::shared_ptr<platform::Peripheral>> find(const std::string& text) {
        auto address = address_of(text);
        // A malformed address fails here, without asking the adapter.
        if (!address) return BleError::of(BleError::Kind::InvalidBDAddr);
        return block_on(adapter_->peripheral(*address));
    }

    static std::string props(platform::Peripheral& p) {
        auto props = block_on(p.properties());
        if (!props) return "error " + props.error().to_string();
        // A successful query may still hold no properties, which is answered as "ok none", apart
        // from the error above.
        if (!*props) return "ok none";
        const auto& v = **props;
        // A dash marks an absent value: no name and an RSSI of -60 give "name=- rssi=-60".
        std::string out = fmt::format("ok name={} rssi={}", v.local_name.value_or("-"),
                                      v.rssi ? std::to_string(*v.rssi) : "-");
        for (const auto& [id, bytes] : v.manufacturer_data) out += fmt::format(" mfr{:04x}={}", id, hex(bytes));
        for (const auto& uuid : v.services) out += " uuid=" + uuid.to_string();
        return out;
    }

    // Walks services, characteristics and descriptors with the same cache mode at each level and
    // flattens them into one line, since a command gets one answer line. Order carries the
    // nesting: a "desc" belongs to the "char" before it, and a "char" to the "service" before it.
    static std::string gatt(platform::Peripheral& p, CacheMode mode) {
        auto services = block_on(p.services(mode));
        if (!services) return "error " + services.error().debug();
        std::string out = fmt::format("ok {}", to_string(services->status));
        for (const auto& service : services->items) {
            out += "; service " + service->uuid().to_string();
            auto chars = block_on(service->characteristics(mode));
            for (const auto& c : chars->items) {
                out += fmt::format(" char {} {:02x}", c->uuid().to_string(), c->properties());
                auto descriptors = block_on(c->descriptors(mode));
                for (const auto& d : descriptors->items) out += " desc " + d->uuid().to_string();
            }
        }
        return out;
    }

    // Gives null both when the service query fails and when nothing matches, so the caller reports
    // the two alike. The returned shared pointer keeps the characteristic alive after the lists
    // here are gone.
    static std::shared_ptr<platform::GattCharacteristic> find_characteristic(platform::Peripheral& p,
                                                                             const std::string& uuid) {
        auto services = block_on(p.services(CacheMode::Cached));
        if (!services) return nullptr;
        for (const auto& service : services->items) {
            auto chars = block_on(service->characteristics(CacheMode::Cached));
            for (const auto& c : chars->items) {
                // Compares text, so the argument must be spelled as `to_string` prints it, which
                // is also how `gatt` shows it. If two services hold the same UUID, the first in
                // listing order wins.
                if (c->uuid().to_string() == uuid) return c;
            }
        }
        return nullptr;
    }

    // Null until `adapters` has found one; `run` checks it before any other command uses it.
    std::shared_ptr<platform::Adapter> adapter_;
};

}  // namespace

int main() {
    (void)shared_runtime();
    Session session;
    // End of input ends the loop and the tool. Blank lines get no answer, so a caller must not
    // wait for one.
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) continue;
        // `run` finishes before `say` takes the output lock, so event and value lines can still be
        // printed while a command is waiting.
        say(session.run(line));
    }
    return 0;
}
