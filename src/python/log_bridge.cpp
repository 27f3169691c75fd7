#include "python/log_bridge.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/quiet_thread.hpp"
#include "log/line_limiter.hpp"
#include "python/py.hpp"

namespace orvia::python {
namespace {

constexpr int kOff = -1;

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// The target with every "::" replaced by ".".
std::string logger_name(std::string_view target) {
    std::string name;
    name.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target.substr(i, 2) == "::") {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

class PythonLogBridge final : public log::Sink {
  public:
    // Needs the interpreter lock.
    explicit PythonLogBridge(Ref logging)
        : get_logger_(check(PyObject_GetAttrString(logging.get(), "getLogger")).release()),
          is_enabled_for_(check(PyUnicode_InternFromString("isEnabledFor")).release()),
          handle_(check(PyUnicode_InternFromString("handle")).release()) {}

    log::Level max_level() const override { return log::Level::Debug; }

    bool enabled(log::Level level, std::string_view target) const override {
        if (level > log::Level::Debug) return false;
        const Cache* cache = cache_.load(std::memory_order_acquire);
        const auto found = cache->find(target);
        return found == cache->end() || static_cast<int>(level) <= found->second.level;
    }

    void write(const log::Record& record) override { write_at(record, {}); }

    void write_at(const log::Record& record, SourceLocation location) {
        if (!enabled(record.level, record.target)) return;
        WithGil gil;
        if (!gil.attached()) return;
        // A caller that logs while its own exception is pending keeps that exception.
        PyObject* pending_type = nullptr;
        PyObject* pending_value = nullptr;
        PyObject* pending_traceback = nullptr;
        PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
        {
            // Logging's look-up of the logger and its handlers are the application's code, and
            // so are the finalizers that releasing what they raised may run.
            ApplicationSignals signals;
            hand_over(record, location);
            // Python's logging failed: the record is lost, and the error stays here; a child that
            // the handler forked ends with it (`ApplicationSignals`).
            if (PyErr_Occurred() && !signals.forked()) PyErr_Clear();
        }
        PyErr_Restore(pending_type, pending_value, pending_traceback);
    }

  private:
    struct Entry {
        PyObject* logger;  // owned for the process
        int level;         // most verbose accepted level, or kOff
    };
    using Cache = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;

    static int python_level(log::Level level) {
        switch (level) {
            case log::Level::Error:
                return 40;
            case log::Level::Warn:
                return 30;
            case log::Level::Info:
                return 20;
            default:
                return 10;
        }
    }

    // -1 on error (exception set), else 0 or 1.
    int is_enabled_for(PyObject* logger, int python_level) const {
        Ref level = Ref::steal(PyLong_FromLong(python_level));
        if (!level) return -1;
        Ref answer = Ref::steal(calling_python([&] {
            return PyObject_CallMethodObjArgs(logger, is_enabled_for_, level.get(), nullptr);
        }));
        return answer ? PyObject_IsTrue(answer.get()) : -1;
    }

    // Hands the record to its logger; what Python's logging raised stays pending. Each call that
    // runs Python code is wrapped alone in `calling_python`: a thread that the finalising
    // interpreter ends there parks before any of these references is released.
    void hand_over(const log::Record& record, SourceLocation location) {
        const Cache* cache = cache_.load(std::memory_order_acquire);
        const auto found = cache->find(record.target);
        Ref logger;
        const std::string name = logger_name(record.target);
        if (found != cache->end()) {
            logger = Ref::borrow(found->second.logger);
        } else {
            logger = Ref::steal(calling_python([&] {
                return PyObject_CallFunction(get_logger_, "s#", name.data(),
                                             static_cast<Py_ssize_t>(name.size()));
            }));
            if (!logger) return;
        }
        const int level = python_level(record.level);
        const int wanted = is_enabled_for(logger.get(), level);
        if (wanted > 0) {
            Ref message = Ref::steal(PyUnicode_DecodeUTF8(
                record.message.data(), static_cast<Py_ssize_t>(record.message.size()), "replace"));
            Ref python_record;
            if (message) {
                python_record = Ref::steal(calling_python([&] {
                    return PyObject_CallMethod(logger.get(), "makeRecord", "s#iziO()OOO",
                                               name.data(), static_cast<Py_ssize_t>(name.size()),
                                               level, location.file, location.line, message.get(),
                                               Py_None, Py_None, Py_None);
                }));
            }
            if (python_record) {
                Ref done = Ref::steal(calling_python([&] {
                    return PyObject_CallMethodObjArgs(logger.get(), handle_, python_record.get(),
                                                      nullptr);
                }));
            }
        }
        if (found == cache->end()) {
            FetchedError raised = FetchedError::fetch();  // what logging raised stays pending
            remember(std::string(record.target), std::move(logger));
            std::move(raised).restore();
        }
    }

    // Asks the new logger from which level it accepts records and stores it for the target.
    void remember(std::string target, Ref logger) {
        int accepted = kOff;
        constexpr std::pair<int, log::Level> kProbes[] = {{5, log::Level::Trace},
                                                          {10, log::Level::Debug},
                                                          {20, log::Level::Info},
                                                          {30, log::Level::Warn},
                                                          {40, log::Level::Error}};
        for (const auto& [probe, level] : kProbes) {
            const int answer = is_enabled_for(logger.get(), probe);
            if (answer < 0) {
                PyErr_Clear();
                accepted = static_cast<int>(log::Level::Trace);
                break;
            }
            if (answer > 0) {
                accepted = static_cast<int>(level);
                break;
            }
        }
        std::lock_guard lock(update_mutex_);
        const Cache* current = cache_.load(std::memory_order_acquire);
        if (current->contains(target)) return;
        auto next = std::make_unique<Cache>(*current);
        next->emplace(std::move(target), Entry{logger.release(), accepted});
        versions_.push_back(std::move(next));
        cache_.store(versions_.back().get(), std::memory_order_release);
    }

    PyObject* get_logger_;
    PyObject* is_enabled_for_;
    PyObject* handle_;
    // Taken under the interpreter lock only, which the forking thread holds: free at any fork.
    std::mutex update_mutex_;
    // Read with one atomic load and no lock, by any thread and in a forked child (a reader of a
    // std::atomic<std::shared_ptr> takes a lock bit that a thread stopped by the fork keeps).
    // The bridge lives for the process, and so does every version a reader may still hold.
    const Cache first_;
    std::vector<std::unique_ptr<const Cache>> versions_;  // the later ones, under update_mutex_
    std::atomic<const Cache*> cache_{&first_};
};

enum class InstallState { Uninitialized, Initializing, Initialized };
std::atomic<InstallState> install_state{InstallState::Uninitialized};
PythonLogBridge* installed_bridge = nullptr;  // leaked with the sink: used until the process ends

// Writes the counts that every stream still holds back while the bridge still forwards them.
PyObject* write_held_counts(PyObject*, PyObject*) {
    without_gil([] { log::LineLimiter::flush_all_limiters(); });
    Py_RETURN_NONE;
}

PyMethodDef write_held_counts_def = {"_orvia_sdk_write_held_counts", write_held_counts,
                                     METH_NOARGS, nullptr};

}  // namespace

void install_log_bridge() {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) {
        const FetchedError error = FetchedError::fetch();
        fault("Failed to initialize python logging: " + error.debug_text());
    }
    auto bridge = std::make_shared<PythonLogBridge>(std::move(logging));
    auto expected = InstallState::Uninitialized;
    if (!install_state.compare_exchange_strong(expected, InstallState::Initializing)) {
        while (install_state.load() == InstallState::Initializing)
            std::this_thread::yield();
        // `bridge` holds Python references: it is dropped here, under the interpreter lock.
        fault(
            "Failed to initialize python logging: attempted to set a logger after the logging "
            "system was already initialized");
    }
    installed_bridge = bridge.get();
    // The registry keeps its own reference; this one is never released.
    new std::shared_ptr<PythonLogBridge>(bridge);
    log::add_sink(std::move(bridge));
    install_state.store(InstallState::Initialized);
}

void register_held_counts_hook() {
    register_at_exit(write_held_counts_def);
}

void log_with_location(log::Level level, std::string_view target, SourceLocation location,
                       std::string_view message) {
    if (installed_bridge == nullptr) return;
    installed_bridge->write_at({level, target, message}, location);
}

}  // namespace orvia::python
