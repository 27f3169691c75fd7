// The up to ten samples of an `EegData` message, in wire order sample_1 .. sample_10.
#pragma once

#include <array>
#include <optional>

#include "proto/messages.hpp"

namespace orvia::data {

inline constexpr std::array<std::optional<proto::EegSample> proto::EegData::*, 10>
    kEegSampleFields = {
        &proto::EegData::sample_1,  &proto::EegData::sample_2, &proto::EegData::sample_3,
        &proto::EegData::sample_4,  &proto::EegData::sample_5, &proto::EegData::sample_6,
        &proto::EegData::sample_7,  &proto::EegData::sample_8, &proto::EegData::sample_9,
        &proto::EegData::sample_10,
};

// Calls `f` with every sample present in `data`, in order.
template <class F>
void for_each_eeg_sample(const proto::EegData& data, F&& f) {
    for (auto field : kEegSampleFields) {
        if (const auto& sample = data.*field) f(*sample);
    }
}

}  // namespace orvia::data
