#include "runtime/monitor.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/leaked.hpp"
#include "common/quiet_thread.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/runtime.hpp"

namespace orvia::runtime {
namespace detail {

thread_local WorkerTrack* tracked_worker = nullptr;
std::atomic<bool> refuse_alarms{false};
std::atomic<StealTimes (*)()> steal_source{nullptr};
std::atomic<void (*)()> stack_asked{nullptr};

int stack_signal() {
    return SIGRTMIN + 4;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMaxFrames = 64;
// How long a held thread may take to run the signal handler that takes its stack.
constexpr auto kCaptureWait = 2s;

// Reads /proc/self/task/<tid>/<name> into `text`, ended by a NUL; false if it cannot.
template <std::size_t N>
bool read_task_file(pid_t tid, const char* name, char (&text)[N]) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid), name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t size = ::read(fd, text, N - 1);
    ::close(fd);
    if (size <= 0) return false;
    text[size] = '\0';
    return true;
}

// Time a thread has spent on a processor or waiting for one, from the scheduler's statistics.
std::optional<std::chrono::nanoseconds> runnable_time(pid_t tid) {
    char text[128];
    if (!read_task_file(tid, "schedstat", text)) return std::nullopt;
    unsigned long long on_cpu = 0, waiting = 0;
    if (std::sscanf(text, "%llu %llu", &on_cpu, &waiting) != 2) return std::nullopt;
    return std::chrono::nanoseconds(on_cpu + waiting);
}

// Time the virtual machine's host took from each processor, from the per-processor lines of
// /proc/stat ("cpuN user nice system idle iowait irq softirq steal ...", in USER_HZ ticks).
StealTimes steal_from_proc_stat() {
    StealTimes steal;
    int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return steal;
    std::string text;
    char chunk[4096];
    ssize_t size;
    while ((size = ::read(fd, chunk, sizeof chunk)) > 0 || (size < 0 && errno == EINTR))
        if (size > 0) text.append(chunk, static_cast<std::size_t>(size));
    ::close(fd);
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return steal;
    const std::chrono::nanoseconds tick = std::chrono::seconds(1) / ticks_per_second;
    std::size_t line = text.find('\n');  // past the whole machine's line
    while (line != std::string::npos && text.compare(line + 1, 3, "cpu") == 0) {
        int processor = 0;
        unsigned long long value[8];
        if (std::sscanf(text.c_str() + line + 1, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu",
                        &processor, &value[0], &value[1], &value[2], &value[3], &value[4],
                        &value[5], &value[6], &value[7]) == 9 &&
            processor >= 0 && processor < 65536) {
            if (steal.size() <= static_cast<std::size_t>(processor))
                steal.resize(static_cast<std::size_t>(processor) + 1);
            steal[static_cast<std::size_t>(processor)] =
                tick * static_cast<std::chrono::nanoseconds::rep>(value[7]);
        }
        line = text.find('\n', line + 1);
    }
    return steal;
}

// The processor a thread runs on, or last ran on: the 39th field of its stat.
std::optional<int> processor_of(pid_t tid) {
    char text[1024];
    if (!read_task_file(tid, "stat", text)) return std::nullopt;
    // The name, the 2nd field, is in parentheses and may hold spaces: count from its end.
    const char* field = std::strrchr(text, ')');
    for (int number = 2; field != nullptr && number < 39; ++number)
        field = std::strchr(field + 1, ' ');
    int processor = -1;
    if (field == nullptr || std::sscanf(field, " %d", &processor) != 1 || processor < 0)
        return std::nullopt;
    return processor;
}

// One stack at a time: the reporter asks for it by number, and the held thread's signal
// handler answers only the request its signal carries, so that an answer that comes after its
// request was given up is never taken for a later one. `state` is the request's number times 4
// plus its phase; the frames belong to the handler from its claim until it marks them answered.
struct Capture {
    enum Phase : std::uint64_t { kAsked = 1, kAnswering = 2, kAnswered = 3 };
    static constexpr std::uint64_t state_of(std::uint64_t request, Phase phase) {
        return request * 4 + phase;
    }
    std::atomic<std::uint64_t> state{0};
    void* frames[kMaxFrames];
    int count = 0;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "used in a signal handler");
Capture capture;

void on_capture_signal(int, siginfo_t* info, void*) {
    if (info->si_code != SI_QUEUE) return;  // not the reporter's
    const int saved = errno;
    const auto request = reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr);
    std::uint64_t asked = Capture::state_of(request, Capture::kAsked);
    const std::uint64_t answering = Capture::state_of(request, Capture::kAnswering);
    if (capture.state.compare_exchange_strong(asked, answering, std::memory_order_acquire)) {
        capture.count = ::backtrace(capture.frames, kMaxFrames);
        capture.state.store(Capture::state_of(request, Capture::kAnswered),
                            std::memory_order_release);
    }
    errno = saved;
}

// What `addr2line` makes of `offsets` in `module` (from its debug information): one line each,
// "function at file:line", or nothing when it cannot run.
std::vector<std::string> addr2line(const std::string& module, const std::vector<std::uintptr_t>& offsets) {
    std::vector<std::string> arguments = {"addr2line", "-C", "-f", "-p", "-e", module};
    for (auto offset : offsets)
        arguments.push_back(fmt::format("{:#x}", offset));
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), ::environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (failed == 0) {
        char chunk[4096];
        ssize_t size;
        while ((size = ::read(out[0], chunk, sizeof chunk)) > 0 || (size < 0 && errno == EINTR))
            if (size > 0) text.append(chunk, static_cast<std::size_t>(size));
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(out[0]);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (lines.size() != offsets.size()) return {};
    return lines;
}

// The program's own file: it may have been named relative to a directory left since.
std::string program_path() {
    char path[4096];
    ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

// One line per frame: "  #3 function at file:line (module+0x12)" where the module's debug
// information names it, else what the dynamic symbols tell.
std::string symbolised(void* const* frames, int count) {
    struct Frame {
        std::string module;
        std::uintptr_t offset = 0;
        std::string where;
    };
    std::vector<Frame> found(static_cast<std::size_t>(count));
    std::map<std::string, std::vector<std::size_t>> by_module;
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                         &std::free);
    for (int i = 0; i < count; ++i) {
        auto& frame = found[static_cast<std::size_t>(i)];
        frame.where = symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
        Dl_info info{};
        if (::dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
        frame.module = info.dli_fname;
        // A return address: the call itself is the byte before.
        frame.offset = reinterpret_cast<std::uintptr_t>(frames[i]) -
                       reinterpret_cast<std::uintptr_t>(info.dli_fbase) - (i > 0 ? 1 : 0);
        by_module[frame.module].push_back(static_cast<std::size_t>(i));
    }
    for (const auto& [module, indices] : by_module) {
        std::vector<std::uintptr_t> offsets;
        for (auto i : indices)
            offsets.push_back(found[i].offset);
        auto lines = addr2line(module.empty() || module[0] != '/' ? program_path() : module, offsets);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (lines[k].rfind("??", 0) == 0) continue;
            auto slash = module.rfind('/');
            found[indices[k]].where = fmt::format(
                "{} ({}+{:#x})", lines[k],
                slash == std::string::npos ? module : module.substr(slash + 1),
                found[indices[k]].offset);
        }
    }
    std::string out;
    for (int i = 0; i < count; ++i)
        out += fmt::format("  #{} {}\n", i, found[static_cast<std::size_t>(i)].where);
    return out;
}

void write_all(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

class Monitor {
  public:
    static Monitor& get() {
        static auto& instance = leaked<Monitor>();
        return instance;
    }

    Monitor()
        : alarms_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        const char* path = std::getenv("ORVIA_STALL_REPORT");
        detect_ = path != nullptr && *path != '\0';
        if (detect_ && std::strcmp(path, "-") != 0) report_path_ = path;
        if (wake_ >= 0) watch(wake_);
    }

    // Starts the monitor's thread unless it runs; a run time calls it before its workers start.
    void start() {
        std::lock_guard lock(workers_mutex_);
        start_locked();
    }

    void add(WatchedWorker* worker) {
        std::lock_guard lock(workers_mutex_);
        workers_.push_back(worker);
        if (worker->track.timer >= 0) {
            watch(worker->track.timer);
        } else if (wake_ >= 0) {
            // No alarm will ring for it: the monitor learns of it now and polls it from then on.
            const std::uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
        start_locked();
    }

    void remove(WatchedWorker* worker) {
        std::unique_lock lock(workers_mutex_);
        // A report under way signals this thread and reads its track: it must live until then.
        workers_cv_.wait(lock, [&] { return worker->reports_pending == 0; });
        workers_.erase(std::find(workers_.begin(), workers_.end(), worker));
        if (worker->track.timer >= 0)
            ::epoll_ctl(alarms_, EPOLL_CTL_DEL, worker->track.timer, nullptr);
    }

    bool detecting() const { return detect_; }

    // The reports made so far, those the monitor has decided on included.
    std::vector<std::string> take_reports() {
        { std::lock_guard scan_done(workers_mutex_); }  // a scan under way has queued its reports
        std::unique_lock lock(reports_mutex_);
        reports_cv_.wait(lock, [&] { return jobs_.empty(); });
        return std::exchange(reports_, {});
    }

  private:
    // A stall to report, with what the report needs by value; `worker` stays valid (its thread
    // waits in `remove`) until the reporter has taken the stack and counted the report done.
    struct ReportJob {
        WatchedWorker* worker;
        std::string runtime_name;
        std::uint64_t handler;
        Clock::duration held;
        std::chrono::nanoseconds blocked;
        std::chrono::nanoseconds stolen;  // by the host, not counted in `blocked`
        bool have_schedstat;
    };

    void watch(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(alarms_, EPOLL_CTL_ADD, fd, &event);
    }

    void start_locked() {
        if (started_) return;
        try {
            // The reporter first: the monitor queues reports for it from its first scan.
            if (detect_ && !reporter_started_) {
                quiet_thread([this] { report_loop(); }).detach();
                reporter_started_ = true;
            }
            quiet_thread([this] { run(); }).detach();
            started_ = true;
        } catch (...) {
            // No monitor for now: the next worker to start tries again.
        }
    }

    void run() {
        if (detect_) {
            void* warm[2];
            ::backtrace(warm, 2);  // loads the unwinder now, not inside a signal handler
            struct sigaction action {};
            action.sa_sigaction = on_capture_signal;
            action.sa_flags = SA_RESTART | SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            ::sigaction(stack_signal(), &action, nullptr);
        }
        for (;;) {
            std::optional<Clock::time_point> next = scan();
            int timeout = -1;  // until an alarm rings
            if (next) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            }
            // Without `wake_`, nothing tells of a worker without an alarm: poll.
            if (wake_ < 0 && (timeout < 0 || timeout > kHandOnAfter.count()))
                timeout = static_cast<int>(kHandOnAfter.count());
            epoll_event events[8];
            if (::epoll_wait(alarms_, events, 8, timeout) < 0 && errno != EINTR)
                std::this_thread::sleep_for(kHandOnAfter);  // no alarms here: look every while
        }
    }

    // Hands on the roles of held workers and queues stall reports; when to look again, if ever.
    std::optional<Clock::time_point> scan() {
        std::optional<Clock::time_point> next;
        auto look_at = [&](Clock::time_point when) {
            if (!next || when < *next) next = when;
        };
        constexpr std::uint64_t kLent = WorkerTrack::kLentByMonitor | WorkerTrack::kInRegion;
        std::uint64_t rings;
        if (wake_ >= 0) (void)!::read(wake_, &rings, sizeof rings);
        const auto now = Clock::now();
        std::lock_guard lock(workers_mutex_);
        for (WatchedWorker* worker : workers_) {
            auto& seen = worker->seen;
            if (worker->track.timer < 0) {
                look_at(now + kHandOnAfter);  // no alarm: polled
            } else {
                while (::read(worker->track.timer, &rings, sizeof rings) > 0) {
                }
            }
            const std::uint64_t word = worker->track.word.load();
            if (!(word & WorkerTrack::kInHandler)) {
                seen.handler = 0;
                // Between two handlers of a busy stretch whose alarm has rung: look again, as
                // the next handler may hold it (no alarm rings before the stretch ends).
                if ((word & WorkerTrack::kBusy) && !(word & kLent)) look_at(now + kHandOnAfter);
                continue;
            }
            const std::uint64_t handler = word / WorkerTrack::kHandlerOne;
            if (handler != seen.handler) {
                seen = {};
                seen.handler = handler;
                seen.at = now;
            }
            if (!(word & kLent)) {
                const Clock::time_point started(
                    Clock::duration(worker->track.started.load(std::memory_order_relaxed)));
                if (now - started < kHandOnAfter) {
                    look_at(started + kHandOnAfter);
                } else if (!worker->runtime.hand_on_role(worker->track, handler)) {
                    look_at(now + kHandOnAfter);  // no thread to take it now: try again
                }
            }
            if (detect_) watch_for_stall(*worker, word, now, look_at);
        }
        return next;
    }

    template <class LookAt>
    void watch_for_stall(WatchedWorker& worker, std::uint64_t word, Clock::time_point now,
                         LookAt& look_at) {
        auto& seen = worker.seen;
        if (seen.reported) return;
        // A region and a queued wait are waits that the code declared.
        if (word & (WorkerTrack::kInRegion | WorkerTrack::kQueued)) {
            seen.since.reset();
            return;
        }
        const auto runnable = runnable_time(worker.tid);
        if (!seen.since) {
            seen.since = now;
            seen.since_run = runnable.value_or(std::chrono::nanoseconds(0));
            seen.since_processor = processor_of(worker.tid);
            seen.since_steal = steal_look(now - kStallAfter);
            look_at(now + kStallAfter);
            return;
        }
        // Time on a processor or waiting for one is not a stall: a busy or loaded machine.
        auto blocked = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *seen.since);
        if (runnable) blocked -= *runnable - seen.since_run;
        // Nor is time the host took from its processor, which the scheduler counts as neither.
        std::chrono::nanoseconds stolen{0};
        if (blocked >= kStallAfter) {
            stolen = std::min(blocked, stolen_since(seen, worker.tid, now));
            blocked -= stolen;
        }
        if (blocked < kStallAfter) {
            look_at(now + std::max<std::chrono::nanoseconds>(kStallAfter - blocked, 10ms));
            return;
        }
        seen.reported = true;
        ++worker.reports_pending;
        {
            std::lock_guard lock(reports_mutex_);
            jobs_.push_back({&worker, worker.runtime.name(), seen.handler, now - seen.at, blocked,
                             stolen, runnable.has_value()});
        }
        reports_cv_.notify_all();
    }

    // The steal times of a look taken at or after `not_before`: the latest, or a new one. A
    // look costs a read of /proc/stat, so that windows starting close together share one.
    std::shared_ptr<const StealTimes> steal_look(Clock::time_point not_before) {
        auto source = steal_source.load();
        if (!steal_ || steal_at_ < not_before || steal_from_ != source) {
            steal_at_ = Clock::now();
            steal_from_ = source;
            steal_ = std::make_shared<const StealTimes>(source != nullptr ? source()
                                                                          : steal_from_proc_stat());
        }
        return steal_;
    }

    // The steal time of the processors the worker was seen on, since its window started (from a
    // look at most `kStallAfter` before, so it may count a little more). A held thread loses
    // only what its own processor lost, and only while on it: the whole machine's steal is that
    // of every processor summed, and could hide a thread blocked all along.
    std::chrono::nanoseconds stolen_since(const WatchedWorker::Seen& seen, pid_t tid,
                                          Clock::time_point now) {
        if (!seen.since_processor || !seen.since_steal) return {};
        const auto& before = *seen.since_steal;
        const auto& after = *steal_look(now);
        const auto grew = [&](int processor) {
            const auto at = static_cast<std::size_t>(processor);
            if (at >= before.size() || at >= after.size()) return std::chrono::nanoseconds(0);
            return std::max(after[at] - before[at], std::chrono::nanoseconds(0));
        };
        auto stolen = grew(*seen.since_processor);
        if (auto processor = processor_of(tid); processor && *processor != *seen.since_processor)
            stolen += grew(*processor);
        return stolen;
    }

    // The reporter's thread: takes a held thread's stack and symbolises it, which may take
    // seconds, while the monitor goes on handing on roles.
    void report_loop() {
        std::unique_lock lock(reports_mutex_);
        for (;;) {
            reports_cv_.wait(lock, [&] { return !jobs_.empty(); });
            const ReportJob job = jobs_.front();
            lock.unlock();
            std::optional<std::string> text = report(job);
            lock.lock();
            if (text) reports_.push_back(std::move(*text));
            jobs_.pop_front();  // done: `take_reports` waits for this
            reports_cv_.notify_all();
        }
    }

    // Asks `thread` for its stack and copies it to `frames`: their count, or -1 without an
    // answer in time.
    int take_stack(pthread_t thread, void** frames) {
        const std::uint64_t request = ++stack_requests_;
        const std::uint64_t answered = Capture::state_of(request, Capture::kAnswered);
        capture.state.store(Capture::state_of(request, Capture::kAsked), std::memory_order_release);
        if (auto asked = stack_asked.load()) asked();
        sigval value{};
        value.sival_ptr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(request));
        if (::pthread_sigqueue(thread, stack_signal(), value) == 0) {
            const auto deadline = Clock::now() + kCaptureWait;
            while (capture.state.load(std::memory_order_acquire) != answered &&
                   Clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        }
        // Give the request up unless its answer is under way, which then takes a moment only.
        std::uint64_t asked = Capture::state_of(request, Capture::kAsked);
        if (capture.state.compare_exchange_strong(asked, 0)) return -1;
        while (capture.state.load(std::memory_order_acquire) != answered)
            std::this_thread::yield();
        std::copy_n(capture.frames, capture.count, frames);
        return capture.count;
    }

    std::optional<std::string> report(const ReportJob& job) {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        void* frames[kMaxFrames];
        const int count = take_stack(job.worker->thread, frames);
        const std::uint64_t word = job.worker->track.word.load();
        {
            std::lock_guard lock(workers_mutex_);
            --job.worker->reports_pending;  // from here on, the worker's thread may end
        }
        workers_cv_.notify_all();
        // A handler that ended meanwhile was not stuck after all, and the stack is another's.
        if (!(word & WorkerTrack::kInHandler) || word / WorkerTrack::kHandlerOne != job.handler)
            return std::nullopt;
        std::string text = fmt::format(
            "orvia_sdk stall: a worker of {} has run one handler for {} ms, {} ms of it "
            "blocked outside a blocking region{}{}; its stack:\n",
            job.runtime_name, duration_cast<milliseconds>(job.held).count(),
            duration_cast<milliseconds>(job.blocked).count(),
            job.stolen > 0ms ? fmt::format(" (besides {} ms the virtual machine's host took from "
                                           "its processor)",
                                           duration_cast<milliseconds>(job.stolen).count())
                             : std::string(),
            job.have_schedstat ? ""
                               : " (no scheduler statistics here: all of it counted as blocked)");
        text += count > 0 ? symbolised(frames, count)
                          : std::string("  (the stack could not be taken)\n");
        write_all(STDERR_FILENO, text);
        if (!report_path_.empty()) {
            int fd = ::open(report_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                write_all(fd, text);
                ::close(fd);
            }
        }
        return text;
    }

    bool detect_ = false;
    std::string report_path_;
    const int alarms_;  // epoll set of the workers' alarms and of `wake_`
    const int wake_;    // rung when a worker without an alarm arrives

    std::mutex workers_mutex_;
    std::condition_variable workers_cv_;  // a report counted done
    std::vector<WatchedWorker*> workers_;
    bool started_ = false;
    bool reporter_started_ = false;

    std::mutex reports_mutex_;
    std::condition_variable reports_cv_;  // a report queued or done
    std::deque<ReportJob> jobs_;          // queued, or being made (the front)
    std::vector<std::string> reports_;
    std::uint64_t stack_requests_ = 0;  // the reporter's own

    // The monitor's latest look at the steal times: when, and from which source.
    std::shared_ptr<const StealTimes> steal_;
    Clock::time_point steal_at_{};
    StealTimes (*steal_from_)() = nullptr;
};

void start_monitor() {
    Monitor::get().start();
}

void arm_alarm(WorkerTrack& track) noexcept {
    track.word.fetch_or(WorkerTrack::kBusy);
    if (track.timer < 0) return;
    itimerspec when{};
    when.it_value.tv_nsec = std::chrono::nanoseconds(kHandOnAfter).count();
    ::timerfd_settime(track.timer, 0, &when, nullptr);
}

void disarm_alarm(WorkerTrack& track) noexcept {
    if (track.timer >= 0) {
        itimerspec never{};
        ::timerfd_settime(track.timer, 0, &never, nullptr);
    }
    track.word.fetch_and(~WorkerTrack::kBusy);
}

WatchedWorker::WatchedWorker(Runtime& runtime)
    : runtime(runtime), tid(static_cast<pid_t>(::syscall(SYS_gettid))), thread(::pthread_self()) {
    int failure = EMFILE;
    if (!refuse_alarms.load()) {
        track.timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        failure = errno;
    }
    Monitor::get().add(this);
    tracked_worker = &track;
    if (track.timer < 0)
        log::warn(log::target::runtime,
                  "a worker of {} has no alarm ({}): the monitor polls it every {} ms instead",
                  runtime.name(), std::system_category().message(failure), kHandOnAfter.count());
}

WatchedWorker::~WatchedWorker() {
    tracked_worker = nullptr;
    Monitor::get().remove(this);
    if (track.timer >= 0) ::close(track.timer);
}

}  // namespace detail

bool stall_detector_enabled() {
    return detail::Monitor::get().detecting();
}

std::vector<std::string> take_stall_reports() {
    return detail::Monitor::get().take_reports();
}

}  // namespace orvia::runtime
