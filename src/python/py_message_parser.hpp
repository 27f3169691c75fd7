// The Python class `MessageParser`: the object holds the parser state itself.
#pragma once

#include "proto/msg_parser.hpp"

namespace orvia::python {

struct PyMessageParser {
    proto::MessageParser parser;
};

}  // namespace orvia::python
