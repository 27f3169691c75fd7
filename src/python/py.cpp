#include "python/py.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/leaked.hpp"
#include "common/quiet_thread.hpp"

namespace orvia::python {
namespace {

// Releases that waited for the interpreter lock; drained by the next `WithGil`.
struct PendingReleases {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    std::atomic<bool> any{false};
};

PendingReleases& pending() {
    static auto& instance = leaked<PendingReleases>();
    return instance;
}

// Released from any thread, drained in a forked child too.
[[maybe_unused]] const bool pending_held_across_forks =
    fork::hold_across_forks<[]() -> auto& { return pending().mutex; }>(
        fork::Guard::pending_releases);

void drain_pending_releases() {
    auto& p = pending();
    if (!p.any.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> objects;
    {
        std::lock_guard lock(p.mutex);
        objects.swap(p.objects);
        p.any.store(false, std::memory_order_release);
    }
    for (PyObject* object : objects)
        release_reference(Ref::steal(object));
}

thread_local int gil_depth = 0;

// How long the exit hook waits for threads inside the module before it closes the gate anyway:
// a callable that never returns must not hold the process up.
constexpr auto kExitWait = std::chrono::seconds(3);

// Finalisation gate. A thread counts each scope in which it may call into Python (a `WithGil`
// scope, a call from Python into the module) before it takes the lock, and counts it out when
// it leaves or waits with the lock released. The exit hook sets `finalizing` (no new scope is
// counted from then on), waits, with the lock released, until the count is zero, and then
// closes the gate in the same atomic step: from then on no thread of ours takes the lock.
struct Gate {
    static constexpr std::uint64_t kClosed = std::uint64_t{1} << 62;

    std::atomic<bool> finalizing{false};
    // The thread that runs the exit hooks and finalises: it alone may take the lock again.
    std::atomic<std::thread::id> finalizing_thread{};
    std::atomic<std::uint64_t> state{0};  // counted scopes, plus `kClosed` once closed
    std::mutex mutex;
    std::condition_variable left;
};

Gate& gate() {
    static auto& instance = leaked<Gate>();
    return instance;
}

thread_local int counted_scopes = 0;  // this thread's scopes in the gate's count

// Counts `scopes` out, waking the exit hook when none is left.
void gate_leave(int scopes) {
    auto& g = gate();
    const auto n = static_cast<std::uint64_t>(scopes);
    if (((g.state.fetch_sub(n) - n) & ~Gate::kClosed) == 0 && g.finalizing.load()) {
        std::lock_guard lock(g.mutex);
        g.left.notify_all();
    }
}

// Counts `scopes` in unless the gate is closed; `new_scope` refuses once the hook has started.
bool gate_enter(int scopes, bool new_scope) {
    auto& g = gate();
    if (new_scope && g.finalizing.load()) return false;
    if (g.state.fetch_add(static_cast<std::uint64_t>(scopes)) & Gate::kClosed) {
        gate_leave(scopes);
        return false;
    }
    return true;
}

bool is_finalizing_thread() {
    return gate().finalizing_thread.load() == std::this_thread::get_id();
}

// The thread state that a thread of ours (one without a state of its own) made at its first
// `WithGil`: kept, with the lock released, until the thread ends, instead of made and freed
// on every call. Left to the interpreter's own clean-up once it finalises.
struct KeptThreadState {
    PyThreadState* state = nullptr;

    ~KeptThreadState() {
        if (state == nullptr || !gate_enter(1, true)) return;
        PyEval_RestoreThread(state);
        {
            // Freeing the state releases what the application's code stored in it (its
            // `threading.local` values), whose finalizers are the application's code too.
            ApplicationSignals signals;
            PyGILState_Release(PyGILState_UNLOCKED);  // the last count: frees the state
        }
        gate_leave(1);
    }
};

thread_local KeptThreadState kept_thread_state;

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
    auto& g = gate();
    g.finalizing_thread.store(std::this_thread::get_id());
    // This thread's own scopes (an exit run from inside a call) are not waited for.
    const auto own = static_cast<std::uint64_t>(counted_scopes);
    // With no other thread inside, the gate closes before the exit can be seen to begin: a thread
    // that waits in the module for that never takes the lock again.
    std::uint64_t none_inside = own;
    const bool closed = g.state.compare_exchange_strong(none_inside, own | Gate::kClosed);
    g.finalizing.store(true);
    if (closed) Py_RETURN_NONE;
    Py_BEGIN_ALLOW_THREADS;
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    std::unique_lock lock(g.mutex);
    for (;;) {
        std::uint64_t expected = own;
        if (g.state.compare_exchange_strong(expected, own | Gate::kClosed)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            g.state.fetch_or(Gate::kClosed);
            break;
        }
        g.left.wait_for(lock, std::chrono::milliseconds(10));
    }
    lock.unlock();
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_orvia_sdk_atexit", on_interpreter_exit, METH_NOARGS, nullptr};

// A forked child has only the forking thread: it counts that thread's scopes alone, so that its
// exit hook waits for no thread it does not have. Forked by the thread that runs the exit hooks,
// it goes on with that exit; forked by any other thread meanwhile, it is not exiting: its gate
// opens again, and its own exit hook closes it as any process's.
void count_forking_thread_only() {
    auto& g = gate();
    const auto scopes = static_cast<std::uint64_t>(counted_scopes);
    if (g.finalizing_thread.load() == std::this_thread::get_id()) {
        g.state.store((g.state.load() & Gate::kClosed) | scopes);
        return;
    }
    g.finalizing.store(false);
    g.finalizing_thread.store({});
    g.state.store(scopes);
}

[[maybe_unused]] const bool gate_held_across_forks =
    fork::hold_across_forks<[]() -> auto& { return gate().mutex; }, &count_forking_thread_only>(
        fork::Guard::exit_gate);

// The status of a program that the pending exception ends, which it reports as the interpreter
// does: a SystemExit's code is the status (None: 0; an object other than an int is written to
// sys.stderr: 1); any other exception is printed with its traceback (sys.excepthook): 1.
int exit_status_of_pending_error() {
    if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Print();
        return 1;
    }
    const FetchedError raised = FetchedError::fetch();
    if (!raised.value) return 0;
    Ref code = Ref::steal(PyObject_GetAttrString(raised.value.get(), "code"));
    if (!code) {
        PyErr_Clear();
        code = raised.value.copy();
    }
    if (code.get() == Py_None) return 0;
    if (PyLong_Check(code.get())) {
        const long status = PyLong_AsLong(code.get());
        if (status == -1 && PyErr_Occurred()) PyErr_Clear();
        return static_cast<int>(status);
    }
    PySys_FormatStderr("%S\n", code.get());
    return 1;
}

// A child forked inside a callable or a log handler on a thread of ours ends once that code has
// returned (common/quiet_thread.hpp), as a program ends: with the status of the exception that
// code left pending, else 0. What Python's standard streams hold is written first, as a
// `multiprocessing` worker's is.
int finish_forked_child() {
    if (gil_depth == 0) return 0;
    const int status = PyErr_Occurred() ? exit_status_of_pending_error() : 0;
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (stream == nullptr || stream == Py_None) continue;
        Ref done = Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
        if (!done) PyErr_Clear();
    }
    return status;
}

// The module's exception classes, made at module init (`create_exception_types`).
PyObject* panic_exception = nullptr;
PyObject* awaitable_fault = nullptr;
PyObject* argument_range_error = nullptr;

// Sets `slot` to a new exception class derived from `bases`, unless it is set. Creating a class
// can run Python code that lets another thread in, which may have set it meanwhile: the first
// class is kept.
void create_exception_type(PyObject*& slot, const char* name,
                           std::initializer_list<PyObject*> bases, const char* doc) {
    if (slot != nullptr) return;
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    Py_ssize_t i = 0;
    for (PyObject* base : bases) PyTuple_SetItem(tuple.get(), i++, Ref::borrow(base).release());
    Ref type = check(PyErr_NewExceptionWithDoc(name, doc, tuple.get(), nullptr));
    if (slot == nullptr) slot = type.release();
}

std::string repr_text(PyObject* object) {
    Ref repr = Ref::steal(PyObject_Repr(object));
    if (!repr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(repr.get(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// "Traceback (most recent call last):\n" and the frames, as the interpreter prints them.
std::optional<std::string> format_traceback(PyObject* traceback) {
    if (traceback == nullptr) return std::nullopt;
    Ref module = Ref::steal(PyImport_ImportModule("traceback"));
    Ref lines =
        module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "O", traceback)) : Ref();
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    Ref joined = lines && empty
                     ? Ref::steal(PyObject_CallMethod(empty.get(), "join", "O", lines.get()))
                     : Ref();
    const char* text = joined ? PyUnicode_AsUTF8AndSize(joined.get(), nullptr) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string("Traceback (most recent call last):\n") + text;
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + '"';
}

void release_reference(Ref ref) {
    if (!ref || Py_REFCNT(ref.get()) > 1) return;
    ApplicationSignals signals;
    ref = Ref();
}

SharedRef::~SharedRef() {
    if (object_ == nullptr) return;
    if (gil_depth > 0) {
        release_reference(Ref::steal(object_));
        return;
    }
    auto& p = pending();
    std::lock_guard lock(p.mutex);
    p.objects.push_back(object_);
    p.any.store(true, std::memory_order_release);
}

void fault(std::string message) {
    throw Fault(std::move(message));
}

void raise(PyObject* type, std::string_view message) {
    PyErr_SetString(type, std::string(message).c_str());
    throw_error_set();
}

void create_exception_types() {
    // The panic exception first: every later failure of the module's start-up may raise it.
    create_exception_type(panic_exception, "orvia_sdk._orvia_sdk.PanicException",
                          {PyExc_BaseException}, "An internal fault inside a call into orvia_sdk.");
    create_exception_type(awaitable_fault, "orvia_sdk._orvia_sdk.AwaitableFault",
                          {PyExc_Exception},
                          "An internal fault inside the work of an orvia_sdk awaitable.");
    create_exception_type(argument_range_error, "orvia_sdk._orvia_sdk.ArgumentRangeError",
                          {PyExc_ValueError, PyExc_OverflowError},
                          "An integer argument outside the range its parameter takes.");
}

PyObject* panic_exception_type() {
    return panic_exception;
}

PyObject* awaitable_fault_type() {
    return awaitable_fault;
}

PyObject* argument_range_error_type() {
    return argument_range_error;
}

void set_panic_from_current_exception() {
    std::string text = "orvia_sdk panicked: internal fault";
    try {
        throw;
    } catch (const std::exception& e) {
        if (*e.what() != '\0') text = e.what();
    } catch (...) {
    }
    PyErr_SetString(panic_exception_type(), text.c_str());
}

FetchedError FetchedError::fetch() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    return {Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
}

void FetchedError::restore() && {
    PyErr_Restore(type.release(), value.release(), traceback.release());
}

std::string FetchedError::debug_text() const {
    const auto traceback_text = format_traceback(traceback.get());
    return fmt::format("PyErr {{ type: {}, value: {}, traceback: {} }}",
                       type ? repr_text(type.get()) : "None",
                       value ? repr_text(value.get()) : "None",
                       traceback_text ? "Some(" + debug_quote(*traceback_text) + ")" : "None");
}

bool interpreter_finalizing() {
    return gate().finalizing.load();
}

void register_finalization_hook() {
    register_at_exit(exit_hook_def);
    on_forked_child_end(&finish_forked_child);
}

void register_at_exit(PyMethodDef& hook) {
    static std::vector<const PyMethodDef*> registered;  // guarded by the interpreter lock
    if (std::find(registered.begin(), registered.end(), &hook) != registered.end()) return;
    Ref function = check(PyCFunction_NewEx(&hook, nullptr, nullptr));
    Ref atexit = check(PyImport_ImportModule("atexit"));
    check(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
    registered.push_back(&hook);
}

CallScope::CallScope() : counted_(gate_enter(1, true)) {
    if (counted_) ++counted_scopes;
}

CallScope::~CallScope() {
    if (!counted_) return;
    --counted_scopes;
    gate_leave(1);
}

void set_error_from_current_exception() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        set_panic_from_current_exception();
    }
}

WithGil::WithGil() : region_(runtime::BlockingRegion::deferred) {
    if (!gate_enter(1, true)) return;
    ++counted_scopes;
    // One worker of each run time lends its role for the wait for the lock; the others of that
    // run time would only queue behind it.
    if (gil_depth == 0) region_.enter_queued();
    auto& kept = kept_thread_state;
    calling_python([&] {
        if (gil_depth == 0 && kept.state != nullptr) {
            PyEval_RestoreThread(kept.state);
            kept_state_ = true;
        } else {
            const bool stateless = gil_depth == 0 && PyGILState_GetThisThreadState() == nullptr;
            state_ = PyGILState_Ensure();
            if (stateless) {
                kept.state = PyGILState_GetThisThreadState();
                kept_state_ = true;
            }
        }
    });
    region_.end_queued();
    attached_ = true;
    ++gil_depth;
    region_.enter();
    drain_pending_releases();
}

WithGil::~WithGil() {
    if (!attached_) return;
    --gil_depth;
    if (kept_state_) {
        PyEval_SaveThread();
    } else {
        PyGILState_Release(state_);
    }
    --counted_scopes;
    gate_leave(1);
}

GilReleased::GilReleased()
    : held_scopes_(std::exchange(counted_scopes, 0)), gil_depth_(std::exchange(gil_depth, 0)) {
    if (held_scopes_ > 0) gate_leave(held_scopes_);
    state_ = PyEval_SaveThread();
}

GilReleased::~GilReleased() {
    if (restored_) return;
    if (!claim_return()) park_until_exit();
    restore();
}

bool GilReleased::claim_return() {
    // The finalising thread itself (a later exit hook, a finaliser) goes on: parking it would
    // hang the process.
    if (is_finalizing_thread()) {
        gate().state.fetch_add(static_cast<std::uint64_t>(held_scopes_));
        return true;
    }
    // Counted at least once while it takes the lock back, so that the hook cannot close the
    // gate in between.
    return gate_enter(std::max(held_scopes_, 1), false);
}

void GilReleased::restore() {
    restored_ = true;
    calling_python([&] { PyEval_RestoreThread(state_); });
    if (held_scopes_ == 0 && !is_finalizing_thread()) gate_leave(1);
    counted_scopes = held_scopes_;
    gil_depth = gil_depth_;
}

void park_until_exit() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace orvia::python
