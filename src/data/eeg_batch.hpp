// One batch of the EEG stream as the workers hand it on: four lists of equal length, one entry
// per row, rows in delivery order.
#pragma once

#include <cstdint>
#include <vector>

namespace orvia::data {

struct EegBatch {
    std::vector<std::uint32_t> sequence_numbers;  // the row's sample counter
    std::vector<double> lsl_timestamps;           // the row's LSL time in seconds
    std::vector<std::vector<float>> channels;     // microvolts per channel, one list per row
    std::vector<std::uint32_t> stats;             // the row's status value
};

}  // namespace orvia::data
