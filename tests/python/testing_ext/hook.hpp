// A hook of the test-only module, declared once: `ORVIA_HOOK(name, text_signature)` is the row of
// an export table that exports the C++ function `name` under its own name.
#pragma once

#include "python/bind.hpp"
#include "python/registry.hpp"

#define ORVIA_HOOK(name, text_signature)                                                  \
    ::orvia::python::Export {                                                             \
        #name, nullptr, [] {                                                              \
            static const PyMethodDef def =                                                \
                ::orvia::python::function<&name>(#name, text_signature);                  \
            return &def;                                                                  \
        }                                                                                 \
    }
