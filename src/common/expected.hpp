// A value or an error of a given type: the outcome of the library's operations (`Result`, in
// common/result.hpp) and of the run time's joins, receives and offers.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace orvia {

// The index of the alternative, 0 for a value and 1 for an error, tells the outcome. T and E must
// be different types, or the two converting constructors would have the same signature.
template <class T, class E>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    // Tests the outcome, not the value: an Expected<bool, E> holding false still converts to true.
    explicit operator bool() const { return ok(); }

    // Throws std::bad_variant_access when an error is held, and so do * and ->, which go through
    // value(); check ok() first.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

  private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
  public:
    // A default-made status is a success: the variant starts on its first alternative, monostate,
    // used because a variant cannot hold void.
    Expected() = default;
    Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

  private:
    std::variant<std::monostate, E> state_;
};

}  // namespace orvia
