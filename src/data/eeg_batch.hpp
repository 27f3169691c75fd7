// One batch of the EEG stream as it is handed to its consumers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace orvia::data {

// The microvolt values of a batch's rows, one after the other in one block: a row of a
// well-formed sample holds 32 values, a row converted from a block of another length none.
class EegRows {
  public:
    EegRows() = default;
    EegRows(std::initializer_list<std::vector<float>> rows) {
        for (const auto& row : rows)
            add_row(row);
    }
    explicit EegRows(const std::vector<std::vector<float>>& rows) {
        for (const auto& row : rows)
            add_row(row);
    }

    void reserve(std::size_t rows, std::size_t values) {
        ends_.reserve(rows);
        values_.reserve(values);
    }
    // Appends a row of `width` values and returns them, for the caller to fill.
    std::span<float> add_row(std::size_t width) {
        values_.resize(values_.size() + width);
        ends_.push_back(values_.size());
        return std::span<float>(values_).last(width);
    }
    void add_row(std::span<const float> values) {
        std::ranges::copy(values, add_row(values.size()).begin());
    }
    // Leaves the row added last without values.
    void clear_last_row() {
        values_.resize(ends_.size() > 1 ? ends_[ends_.size() - 2] : 0);
        ends_.back() = values_.size();
    }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::span<const float> operator[](std::size_t row) const {
        const std::size_t begin = row == 0 ? 0 : ends_[row - 1];
        return std::span<const float>(values_).subspan(begin, ends_[row] - begin);
    }
    // Every row's values in row order.
    std::span<const float> values() const { return values_; }

  private:
    std::vector<float> values_;
    std::vector<std::size_t> ends_;  // per row: the end of its values in `values_`
};

// Four lists of equal length, one entry per row, rows in delivery order.
struct EegBatch {
    std::vector<std::uint32_t> sequence_numbers;  // the device's sample counter
    std::vector<double> lsl_timestamps;           // seconds of the LSL clock
    EegRows channels;                             // microvolt values per row
    std::vector<std::uint32_t> stats;             // the row's status value

    std::size_t rows() const { return sequence_numbers.size(); }
};

}  // namespace orvia::data
