// One batch of the EEG stream as it is handed to its consumers.
#pragma once

#include <cstdint>
#include <vector>

namespace orvia::data {

// Four lists of equal length, one entry per row, rows in delivery order.
struct EegBatch {
    std::vector<std::uint32_t> sequence_numbers;  // the device's sample counter
    std::vector<double> lsl_timestamps;           // seconds of the LSL clock
    // Microvolt values per row: 32 for a well-formed block, none for a block of another length.
    std::vector<std::vector<float>> channels;
    std::vector<std::uint32_t> stats;  // the row's status value

    std::size_t rows() const { return sequence_numbers.size(); }
};

}  // namespace orvia::data
