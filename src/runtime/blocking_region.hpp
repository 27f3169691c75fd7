// A stretch of work that may hold the calling thread for long: a user's callable, the
// interpreter lock, a wait for another task. A worker of a run time lends its role to a standby
// thread for that while, so that the run time's other tasks (and the sockets they read) go on,
// and takes it back at the end. Costs nothing on other threads and inside another region.
#pragma once

namespace orvia::runtime {

class Runtime;

class BlockingRegion {
  public:
    struct Deferred {};
    static constexpr Deferred deferred{};

    // Enters the region.
    BlockingRegion() noexcept { enter(); }
    // A region entered later, by `enter()`.
    explicit BlockingRegion(Deferred) noexcept {}
    // Enters the region now (no effect once in it); whether this thread lent a worker role.
    bool enter() noexcept;
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;

  private:
    Runtime* lent_ = nullptr;  // the run time whose worker role this thread lent out
};

}  // namespace orvia::runtime
