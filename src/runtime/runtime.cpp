#include "runtime/runtime.hpp"

#include <cxxabi.h>
#include <sched.h>

#include <asio/post.hpp>
#include <deque>
#include <list>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/leaked.hpp"
#include "common/quiet_thread.hpp"
#include "runtime/monitor.hpp"

namespace orvia::runtime {

namespace {

using detail::WorkerTrack;

// The run time whose worker or blocking-pool thread the calling thread is, else null. A worker
// thread also has `detail::tracked_worker`, whose word tells whether it holds its role now.
thread_local Runtime* this_thread_runtime = nullptr;

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

// A process-wide run time: built once, never destroyed (its threads end with the process); a
// failed build is kept and reported to every later use instead of being retried.
struct ProcessRuntime {
    std::shared_ptr<Runtime> runtime;
    std::exception_ptr error;

    explicit ProcessRuntime(const char* name) {
        try {
            runtime = Runtime::create({.workers = PROCESS_RUNTIME_WORKERS, .name = name});
        } catch (...) {
            error = std::current_exception();
        }
    }

    const std::shared_ptr<Runtime>& get() const {
        if (error) std::rethrow_exception(error);
        return runtime;
    }
};

}  // namespace

std::string JoinError::to_string() const {
    return kind == Kind::Cancelled ? std::string("task was cancelled")
                                   : "task panicked: " + message;
}

namespace detail {

std::string describe_fault(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& fault) {
        return fault.what();
    } catch (...) {
        return "unknown fault";
    }
}

JoinError join_error_from(std::exception_ptr error, bool abort_requested) {
    if (abort_requested) return JoinError{};
    return JoinError{JoinError::Kind::Panicked, describe_fault(error)};
}

void TaskCore::abort() {
    abort_requested_.store(true, std::memory_order_release);
    // The signal belongs to the task's strand: emit there, where the task is never running.
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
    });
}

bool TaskCore::is_finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void TaskCore::mark_finished() {
    std::unique_lock lock(mutex_);
    finished_ = true;
    WaitList waiters = waiters_.take_all();
    lock.unlock();
    finished_cv_.notify_all();
    waiters.resume_all({});
}

asio::awaitable<void> TaskCore::wait_async() {
    co_await async_park(mutex_, waiters_, [this] { return finished_; });
}

bool TaskCore::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (is_finished()) return true;
    BlockingRegion region;
    std::unique_lock lock(mutex_);
    auto ended = [this] { return finished_; };
    if (!deadline) {
        finished_cv_.wait(lock, ended);
        return true;
    }
    return finished_cv_.wait_until(lock, *deadline, ended);
}

}  // namespace detail

struct Runtime::Threads {
    asio::executor_work_guard<asio::io_context::executor_type> keep_running;

    std::mutex mutex;
    std::list<std::thread> all;  // started and not yet ended, or being joined
    bool joining = false;        // ~Runtime has taken `all` to join it
    // A worker thread that gave a surplus role back waits a while for the next lent role, so
    // that lending one costs a wake-up rather than a new thread.
    std::condition_variable standby_cv;
    std::size_t standby = 0;  // threads waiting (or about to wait) for a role
    std::size_t offered = 0;  // lent roles that no waiting thread has taken yet
    std::atomic<std::size_t> surplus{0};  // worker roles to give back (changed under `mutex`)
    std::atomic<std::size_t> worker_threads{0};

    std::mutex pool_mutex;
    std::condition_variable pool_cv;
    std::deque<std::unique_ptr<detail::BlockingJob>> queue;
    std::size_t pool_threads = 0;
    std::size_t idle = 0;
    bool shutdown = false;

    explicit Threads(asio::io_context& context) : keep_running(context.get_executor()) {}

    // Starts a thread running `body`; false once ~Runtime has begun, which starts none.
    template <class F>
    bool start(F body) {
        std::lock_guard lock(mutex);
        return start_locked(std::move(body));
    }

    // `start` with `mutex` held.
    template <class F>
    bool start_locked(F body) {
        if (joining) return false;
        auto slot = all.emplace(all.end());
        *slot = quiet_thread([this, slot, body = std::move(body)]() mutable {
            body();
            // Ending while the run time goes on, nobody would join it: it detaches itself and
            // leaves the list. After that it touches nothing of this run time.
            std::lock_guard lock(mutex);
            if (joining) return;
            slot->detach();
            all.erase(slot);
        });
        return true;
    }
};

Runtime::Runtime(Options options, std::size_t workers)
    : workers_(workers),
      max_blocking_threads_(std::max<std::size_t>(options.max_blocking_threads, 1)),
      blocking_keep_alive_(options.blocking_keep_alive),
      name_(std::move(options.name)),
      // No concurrency hint: a hint of 1 would let Asio assume a single thread, and a worker
      // that blocks in place brings a second one.
      context_(),
      threads_(std::make_unique<Threads>(context_)) {}

std::shared_ptr<Runtime> Runtime::create(Options options) {
    std::size_t workers = options.workers > 0 ? options.workers : available_processors();
    std::shared_ptr<Runtime> runtime(new Runtime(options, workers));
    detail::start_monitor();
    for (std::size_t i = 0; i < workers; ++i)
        runtime->start_worker();
    return runtime;
}

Runtime::~Runtime() {
    std::deque<std::unique_ptr<detail::BlockingJob>> dropped;
    {
        std::lock_guard lock(threads_->pool_mutex);
        threads_->shutdown = true;
        dropped.swap(threads_->queue);
    }
    threads_->pool_cv.notify_all();
    dropped.clear();  // their awaiting tasks learn that the jobs were cancelled
    threads_->keep_running.reset();
    context_.stop();
    std::list<std::thread> all;
    {
        std::lock_guard lock(threads_->mutex);
        all.swap(threads_->all);
        threads_->joining = true;
    }
    threads_->standby_cv.notify_all();
    for (auto& thread : all) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

Runtime* Runtime::current() {
    return this_thread_runtime;
}

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(threads_->pool_mutex);
    return threads_->pool_threads;
}

bool Runtime::start_worker() {
    return threads_->start([this] { worker_thread(); });
}

std::size_t Runtime::worker_threads() const {
    return threads_->worker_threads.load();
}

void Runtime::worker_thread() {
    // Set before the monitor meets the thread: a log line it writes then may lend its role.
    this_thread_runtime = this;
    detail::WatchedWorker watched(*this);
    auto& t = *threads_;
    while (worker_loop()) {
        // A standby: the role it takes next starts a new busy stretch, with a new alarm.
        detail::disarm_alarm(watched.track);
        std::unique_lock lock(t.mutex);
        const bool offered = t.standby_cv.wait_for(lock, blocking_keep_alive_,
                                                   [&] { return t.offered > 0 || t.joining; });
        --t.standby;
        if (!offered || t.joining) return;
        --t.offered;
    }
}

// Letting a forced unwind pass (catch by reference, rethrow) binds a reference to no object,
// which the sanitiser's null check would take for a fault.
__attribute__((no_sanitize("null"))) bool Runtime::worker_loop() {
    WorkerTrack& track = *detail::tracked_worker;
    auto& surplus = threads_->surplus;
    ++threads_->worker_threads;
    struct Leave {
        std::atomic<std::size_t>& count;
        ~Leave() { --count; }
    } leave{threads_->worker_threads};
    for (;;) {
        try {
            // Before an idle wait the alarm is cleared: the monitor sleeps through it.
            if (context_.poll_one() == 0) {
                if (track.word.load(std::memory_order_relaxed) & WorkerTrack::kBusy)
                    detail::disarm_alarm(track);
                if (context_.run_one() == 0) return false;  // stopped
            }
        } catch (abi::__forced_unwind&) {
            // The thread is being ended (pthread_exit) in a handler: let it end, and another
            // thread take its role.
            lend_worker_role();
            throw;
        } catch (...) {
            // A fault escaping a handler ends that handler only; the worker goes on.
        }
        settle_after_handler(track);
        if (surplus.load(std::memory_order_acquire) > 0) {
            std::lock_guard lock(threads_->mutex);
            if (surplus.load(std::memory_order_relaxed) > 0) {
                surplus.fetch_sub(1, std::memory_order_relaxed);
                // A standby before it stops counting as a worker: once the count is back, the
                // next lent role finds this thread.
                ++threads_->standby;
                return true;
            }
        }
    }
}

bool Runtime::hand_role_locked() noexcept {
    auto& t = *threads_;
    if (t.surplus.load(std::memory_order_relaxed) > 0) {
        // A role given back that no thread has left yet: that thread stays.
        t.surplus.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    if (t.standby > t.offered) {
        ++t.offered;
        t.standby_cv.notify_one();
        return true;
    }
    // Else a new thread; without one (none can start, or the run time is ending), the role
    // stays with the thread that holds it.
    try {
        return t.start_locked([this] { worker_thread(); });
    } catch (...) {
        return false;
    }
}

bool Runtime::lend_worker_role() noexcept {
    WorkerTrack* track = detail::tracked_worker;
    if (this_thread_runtime != this || track == nullptr) return false;
    std::lock_guard lock(threads_->mutex);
    const std::uint64_t word = track->word.load();
    if (word & WorkerTrack::kInRegion) return false;  // lent by an outer region
    // Lent by the monitor on this handler's behalf: the region takes that lending over, so that
    // its wait is a declared one and its end gives the role back.
    if (word & WorkerTrack::kLentByMonitor) {
        track->word.fetch_xor(WorkerTrack::kLentByMonitor | WorkerTrack::kInRegion);
        return true;
    }
    if (!hand_role_locked()) return false;
    track->word.fetch_or(WorkerTrack::kInRegion);
    return true;
}

void Runtime::take_back_worker_role() {
    WorkerTrack& track = *detail::tracked_worker;
    // The handler holds the role again from now: marked before the region's flag clears, or the
    // monitor could measure the hold from before the region.
    track.mark_start();
    {
        std::lock_guard lock(threads_->mutex);
        track.word.fetch_and(~WorkerTrack::kInRegion);
        threads_->surplus.fetch_add(1, std::memory_order_relaxed);
    }
    detail::arm_alarm(track);
    // Wake an idle worker so that one thread gives its role back even when no work arrives.
    asio::post(context_, [] {});
}

bool Runtime::hand_on_role(WorkerTrack& track, std::uint64_t handler) noexcept {
    std::lock_guard lock(threads_->mutex);
    std::uint64_t word = track.word.load();
    do {
        if (!(word & WorkerTrack::kInHandler) || word / WorkerTrack::kHandlerOne != handler ||
            (word & (WorkerTrack::kLentByMonitor | WorkerTrack::kInRegion)))
            return false;
    } while (!track.word.compare_exchange_weak(word, word | WorkerTrack::kLentByMonitor));
    if (hand_role_locked()) return true;
    track.word.fetch_and(~WorkerTrack::kLentByMonitor);
    return false;
}

void Runtime::settle_after_handler(WorkerTrack& track) {
    if (track.depth == 0 &&
        !(track.word.load(std::memory_order_relaxed) &
          (WorkerTrack::kInHandler | WorkerTrack::kLentByMonitor)))
        return;
    // A handler that threw skipped its end mark.
    track.depth = 0;
    if (!(track.word.fetch_and(~WorkerTrack::kInHandler) & WorkerTrack::kLentByMonitor)) return;
    {
        // Under the lock: the monitor may be taking back a lending that found no thread.
        std::lock_guard lock(threads_->mutex);
        if (!(track.word.fetch_and(~WorkerTrack::kLentByMonitor) & WorkerTrack::kLentByMonitor))
            return;
        threads_->surplus.fetch_add(1, std::memory_order_relaxed);
    }
    // The monitor stopped looking at the thread while its role was lent: a thread that goes on
    // as a worker starts a new busy stretch, with a new alarm, at its next handler.
    detail::disarm_alarm(track);
    asio::post(context_, [] {});
}

bool BlockingRegion::enter() noexcept {
    if (lent_ != nullptr) return true;
    Runtime* runtime = Runtime::current();
    if (runtime != nullptr && runtime->lend_worker_role()) lent_ = runtime;
    return lent_ != nullptr;
}

bool BlockingRegion::enter_queued() noexcept {
    Runtime* runtime = Runtime::current();
    WorkerTrack* track = detail::tracked_worker;
    if (lent_ != nullptr || queued_ != nullptr || runtime == nullptr || track == nullptr)
        return enter();
    queued_ = runtime;
    if (runtime->queue_lenders_.fetch_add(1) == 0 && enter()) {
        queue_lender_ = true;
        return true;
    }
    runtime->queue_lenders_.fetch_sub(1);
    track->word.fetch_or(WorkerTrack::kQueued);
    return false;
}

void BlockingRegion::end_queued() noexcept {
    if (queued_ == nullptr) return;
    if (queue_lender_) {
        queued_->queue_lenders_.fetch_sub(1);
    } else {
        detail::tracked_worker->word.fetch_and(~WorkerTrack::kQueued);
    }
    queued_ = nullptr;
    queue_lender_ = false;
}

BlockingRegion::~BlockingRegion() {
    end_queued();
    if (lent_ != nullptr) lent_->take_back_worker_role();
}

void Runtime::submit_blocking(std::unique_ptr<detail::BlockingJob> job) {
    auto& t = *threads_;
    {
        std::lock_guard lock(t.pool_mutex);
        if (!t.shutdown) {
            t.queue.push_back(std::move(job));
            if (t.queue.size() > t.idle && t.pool_threads < max_blocking_threads_) {
                ++t.pool_threads;
                bool started = false;
                try {
                    started = t.start([this] { blocking_loop(); });
                } catch (...) {
                }
                if (!started) {
                    --t.pool_threads;
                    if (t.pool_threads == 0) {
                        job = std::move(t.queue.back());
                        t.queue.pop_back();
                    }
                }
            }
        }
    }
    t.pool_cv.notify_one();
    // `job` is still here only when nothing can run it: dropping it reports it cancelled.
}

void Runtime::blocking_loop() {
    this_thread_runtime = this;
    auto& t = *threads_;
    std::unique_lock lock(t.pool_mutex);
    bool counted_idle = false;
    for (;;) {
        if (!counted_idle) ++t.idle;
        counted_idle = false;
        bool have_job = t.pool_cv.wait_for(lock, blocking_keep_alive_,
                                           [&] { return !t.queue.empty() || t.shutdown; });
        --t.idle;
        if (!have_job || t.queue.empty()) {
            --t.pool_threads;
            return;
        }
        std::unique_ptr<detail::BlockingJob> job = std::move(t.queue.front());
        t.queue.pop_front();
        lock.unlock();
        job->run();
        lock.lock();
        // Idle before the result is delivered, so a task that submits its next job at once
        // finds this thread free instead of growing the pool.
        ++t.idle;
        counted_idle = true;
        lock.unlock();
        job->complete();
        job.reset();
        lock.lock();
    }
}

const std::shared_ptr<Runtime>& shared_runtime() {
    static const auto& process = leaked<ProcessRuntime>("shared_runtime");
    return process.get();
}

const std::shared_ptr<Runtime>& awaitable_runtime() {
    static const auto& process = leaked<ProcessRuntime>("awaitable_runtime");
    return process.get();
}

Runtime& current_or_shared() {
    if (Runtime* runtime = Runtime::current()) return *runtime;
    return *shared_runtime();
}

}  // namespace orvia::runtime
