// Which mains frequencies the noise-removal filters take out.
#pragma once

#include <cstdint>

namespace orvia::dsp {

enum class NoiseTypes : std::uint8_t { FIFTY = 0, SIXTY = 1, FIFTY_AND_SIXTY = 2 };

}  // namespace orvia::dsp
