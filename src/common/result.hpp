// Errors are values inside the library: a `Result<T>` holds either a value or an `Error` whose
// message is the text that reaches the caller (at the Python boundary, after a fixed prefix).
#pragma once

#include <string>

#include "common/expected.hpp"

namespace orvia {

struct Error {
    std::string message;
};

template <class T>
using Result = Expected<T, Error>;
using Status = Result<void>;

}  // namespace orvia
