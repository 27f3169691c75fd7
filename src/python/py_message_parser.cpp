// The Python class `MessageParser`: a frame parser fed from Python with `receive_data`; every
// decoded message goes through the data paths before the call returns.
#include <span>
#include <string>
#include <vector>

#include "data/data_hub.hpp"
#include "python/bind.hpp"
#include "python/enums.hpp"
#include "python/py_message_parser.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

Result<PyMessageParser> make_message_parser(std::string device_id,
                                            EnumArg<PyEnum::MsgType> msg_type) {
    const auto type = proto::msg_type_from_value(msg_type.value);
    if (!type) return Error{"unknown message type"};
    return PyMessageParser{data::make_parser(std::move(device_id), *type)};
}

// Parses on the calling thread; the interpreter lock is released meanwhile, since the data
// paths' locks it takes may be held by another thread's parse, the module's threads need the
// interpreter lock to run callables and log handlers, and parsers on several threads run at
// once. A bytes object, which nothing can change, is read where it lies; any other sequence is
// copied first.
void receive_data(PyMessageParser& self, PyObject* data) {
    if (PyBytes_Check(data)) {
        char* bytes = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(data, &bytes, &size) < 0) throw_error_set();
        const std::span view(reinterpret_cast<const std::uint8_t*>(bytes),
                             static_cast<std::size_t>(size));
        without_gil([&] { self.parser.append(view); });
        return;
    }
    const auto copied = from_python<std::vector<std::uint8_t>>(data, "data");
    without_gil([&] { self.parser.append(copied); });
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
