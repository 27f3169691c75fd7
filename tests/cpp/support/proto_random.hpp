// Seeded random device messages, built by walking the field tables: every field is set with
// probability `density` (sub-messages recursively), enums get named members, strings valid UTF-8.
#pragma once

#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <tuple>

#include "proto/messages.hpp"

namespace orvia::testing {

// `make` starts from a default message and `fill` visits its fields, where the field's type
// selects a `set` overload; the one for optionals calls `fill` again for the sub-message. All
// draws come from one engine, so a repeated result needs the same seed, density and order of
// calls.
class RandomMessages {
  public:
    explicit RandomMessages(std::uint32_t seed, double density = 0.6)
        : rng_(seed), density_(density) {}

    template <proto::Message M>
    M make() {
        M message{};
        fill(message);
        return message;
    }

    template <proto::Message M>
    void fill(M& message) {
        // Fields that lose the draw keep what they held, so filling a message that is not fresh
        // mixes old and new values.
        proto::for_each_field<M>([&]<class F>(const F&) {
            if (chance(density_)) set(F::get(message));
        });
    }

  private:
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    std::uint32_t below(std::uint32_t n) {
        // `n` must be at least 1, as 0 would wrap `n - 1` to the largest value.
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
    }

    void set(std::uint32_t& value) {
        // Small and large values alike, so every varint length occurs.
        const int bits = 1 + static_cast<int>(below(32));
        // `bits` is 1 to 32, so the shift stays within 0 to 31. With 8 bits the shift is 24 and
        // the value lies in 0 to 255.
        value = static_cast<std::uint32_t>(rng_()) >> (32 - bits);
        // A chosen field must differ from the default 0.
        if (value == 0) value = 1;
    }
    void set(bool& value) { value = true; }
    void set(float& value) {
        // The exponent runs from -40 to 39, which keeps the result finite and nonzero.
        const float magnitude = std::ldexp(std::uniform_real_distribution<float>(1, 2)(rng_),
                                           static_cast<int>(below(80)) - 40);
        value = chance(0.5) ? magnitude : -magnitude;
    }
    void set(std::string& value) {
        // Each piece is a whole character of one to four bytes, so any sequence stays valid UTF-8.
        // The tab, quote and backslash need escaping in JSON.
        static constexpr const char* kPieces[] = {
            "a",  "Z",  "7", " ", "_", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
            "\t", "\"", "\\"};
        const std::uint32_t count = 1 + below(12);
        for (std::uint32_t i = 0; i < count; ++i)
            value += kPieces[below(std::size(kPieces))];
    }
    template <proto::ByteString B>
    void set(B& value) {
        // Mostly front-end-block sized, sometimes short.
        proto::Bytes bytes(chance(0.5) ? 108 : 1 + below(20));
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(rng_());
        value = bytes;
    }
    template <proto::WireEnum E>
    void set(E& value) {
        const auto& members = proto::EnumTraits<E>::members;
        value = static_cast<E>(members[below(std::size(members))].value);
    }
    template <class M>
    void set(std::optional<M>& value) {
        // `emplace` makes the sub-message present even if none of its fields is then chosen.
        fill(value.emplace());
    }

    std::mt19937 rng_;
    double density_;
};

}  // namespace orvia::testing
