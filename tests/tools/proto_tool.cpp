// Drives the message codec from the wire-format tests. Reads commands from stdin, one a line:
//   decode <Type> <hex>        decode the bytes as <Type>
//   random <Type> <seed>       make a seeded random <Type>
// and answers each with one tab-separated line:
//   ok <hex of the (re-)encoding> json <text>     or  ok <hex> json-error <message>
//   error <description> <description with field path>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "../cpp/support/hex.hpp"
#include "../cpp/support/proto_random.hpp"
#include "proto/codec.hpp"
#include "proto/json.hpp"

namespace {

using namespace orvia;

template <class M>
std::string describe(const M& message) {
    std::string line = "ok\t" + testing::to_hex(proto::encode(message));
    const auto json = proto::to_json(message);
    return line + (json.ok() ? "\tjson\t" + *json : "\tjson-error\t" + json.error().message);
}

struct Handlers {
    std::function<std::string(const std::vector<std::uint8_t>&)> decode;
    std::function<std::string(std::uint32_t)> random;
};

template <class M>
Handlers handlers_for() {
    return {[](const std::vector<std::uint8_t>& bytes) {
                proto::DecodeError detail;
                const auto decoded = proto::decode<M>(bytes, &detail);
                if (!decoded.ok())
                    return "error\t" + decoded.error().message + "\t" + detail.to_string();
                return describe(*decoded);
            },
            [](std::uint32_t seed) {
                testing::RandomMessages random(seed);
                return describe(random.make<M>());
            }};
}

}  // namespace

int main() {
    std::map<std::string, Handlers, std::less<>> types;
#define ORVIA_REGISTER(M) types.emplace(#M, handlers_for<proto::M>());
    ORVIA_PROTO_MESSAGES(ORVIA_REGISTER)
#undef ORVIA_REGISTER

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, type, argument;
        words >> command >> type;
        std::getline(words >> std::ws, argument);
        const auto found = types.find(type);
        if (found == types.end()) {
            std::cerr << "unknown message type: " << type << "\n";
            return 2;
        }
        if (command == "decode") {
            std::cout << found->second.decode(testing::from_hex(argument)) << "\n";
        } else if (command == "random") {
            std::cout << found->second.random(static_cast<std::uint32_t>(std::stoul(argument)))
                      << "\n";
        } else {
            std::cerr << "unknown command: " << command << "\n";
            return 2;
        }
        std::cout.flush();
    }
    return 0;
}
