// Start-up of the data paths on import: the places where a bundled liblsl may be found.
#pragma once

namespace orvia::python {

// Needs the interpreter lock.
void install_data_path();

}  // namespace orvia::python
