// Frame helpers for the Python tests, one command per call:
//   proto_frame_tool crc <hex>      prints the CRC-16/MODBUS of the bytes as four hex digits
//   proto_frame_tool fresh          in a fresh process: the first message id and the header
//                                   template's log line
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "proto/frame_builder.hpp"

namespace {

class PrintSink : public orvia::log::Sink {
  public:
    bool enabled(orvia::log::Level, std::string_view) const override { return true; }
    void write(const orvia::log::Record& r) override {
        std::printf("%s %.*s %.*s\n", std::string(orvia::log::level_name(r.level)).c_str(),
                    static_cast<int>(r.target.size()), r.target.data(),
                    static_cast<int>(r.message.size()), r.message.data());
    }
};

bool parse_hex(const char* text, std::vector<std::uint8_t>& out) {
    const std::size_t n = std::strlen(text);
    if (n % 2 != 0) return false;
    for (std::size_t i = 0; i < n; i += 2) {
        unsigned value = 0;
        if (std::sscanf(text + i, "%2x", &value) != 1) return false;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "crc") == 0) {
        std::vector<std::uint8_t> bytes;
        if (!parse_hex(argv[2], bytes)) return 2;
        std::printf("%04X\n", orvia::proto::crc16_modbus(bytes));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "fresh") == 0) {
        orvia::log::add_sink(std::make_shared<PrintSink>());
        std::printf("first_id %u\n", orvia::proto::take_msg_id());
        (void)orvia::proto::header_template();
        (void)orvia::proto::header_template();
        return 0;
    }
    std::fprintf(stderr, "usage: proto_frame_tool crc <hex> | fresh\n");
    return 2;
}
