// Process-wide state that is made on first use and never destroyed: threads the process does not
// join (daemon threads inside a call, the run time's workers) use it until the process ends, after
// static destructors have run. Spelled `static auto& x = leaked<T>(...);`: the function-local
// static makes it once, thread-safely, on first use.
#pragma once

#include <concepts>
#include <utility>

namespace orvia {

// A `T` made from `args`.
template <class T, class... A>
T& leaked(A&&... args) {
    return *new T(std::forward<A>(args)...);
}

// What `make()` returns, built in place (so it need not be movable): for an aggregate that only
// braces make, `leaked([] { return T{{}, value}; })`.
template <std::invocable Make>
auto& leaked(Make make) {
    return *new auto(make());
}

}  // namespace orvia
