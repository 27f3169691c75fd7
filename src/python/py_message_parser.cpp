// The Python class `MessageParser`: a frame parser fed from Python with `receive_data`; every
// decoded message goes through the data paths before the call returns.
#include <memory>
#include <string>
#include <vector>

#include "proto/msg_parser.hpp"
#include "python/bind.hpp"
#include "python/enums.hpp"
#include "python/registry.hpp"
#include "runtime/broadcast.hpp"

namespace orvia::python {
namespace {

constexpr std::size_t kParsedMessageSlots = 65536;

using ParsedPair = std::pair<std::string, proto::ParsedMessage>;

// The parser's broadcast channel of decoded messages, with the first receiver kept (never read)
// so that sending never fails for want of receivers.
class ParsedMessageChannel final : public proto::MessagePublisher {
  public:
    ParsedMessageChannel() {
        auto [sender, receiver] = runtime::broadcast::channel<ParsedPair>(kParsedMessageSlots);
        sender_.emplace(std::move(sender));
        first_receiver_.emplace(std::move(receiver));
    }
    void publish(const std::string& device_id, proto::ParsedMessage message) override {
        sender_->send({device_id, std::move(message)});
    }

  private:
    std::optional<runtime::broadcast::Sender<ParsedPair>> sender_;
    std::optional<runtime::broadcast::Receiver<ParsedPair>> first_receiver_;
};

struct PyMessageParser {
    proto::MessageParser parser;
};

Result<PyMessageParser> make_message_parser(std::string device_id,
                                            EnumArg<PyEnum::MsgType> msg_type) {
    const auto type = proto::msg_type_from_value(msg_type.value);
    if (!type) return Error{"unknown message type"};
    return PyMessageParser{proto::MessageParser(std::move(device_id), *type,
                                                std::make_shared<ParsedMessageChannel>())};
}

// Parses on the calling thread; the interpreter lock is released meanwhile so that the data
// paths' threads, which may wait for it while holding their own locks, never stall this call.
void receive_data(PyMessageParser& self, std::vector<std::uint8_t> data) {
    without_gil([&] { self.parser.append(data); });
}

}  // namespace

PyTypeObject* class_MessageParser() {
    return define_class<PyMessageParser>([] {
        return ClassSpec<PyMessageParser>{
            .name = "orvia_sdk._orvia_sdk.MessageParser",
            .constructor =
                constructor<&make_message_parser>("MessageParser", "(device_id, msg_type)"),
            .methods = {method<&receive_data>("MessageParser", "receive_data", "($self, data)")},
        };
    });
}

}  // namespace orvia::python
