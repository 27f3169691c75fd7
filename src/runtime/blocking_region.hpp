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
    // Enters the region for a wait on a lock that every worker may queue for (the interpreter
    // lock): one worker of a run time at a time lends its role for that wait; the others would
    // only queue behind it, so they wait with theirs (the monitor hands a role on if the wait
    // lasts). `end_queued()` once the lock is held; the region itself goes on.
    bool enter_queued() noexcept;
    void end_queued() noexcept;
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;

  private:
    Runtime* lent_ = nullptr;    // the run time whose worker role this thread lent out
    Runtime* queued_ = nullptr;  // the run time whose queued wait this region is in
    bool queue_lender_ = false;  // this thread lent its role for that wait
};

}  // namespace orvia::runtime
