// The foundation of the binding layer: owning references, errors at the boundary, and the
// interpreter lock (taking it from worker threads, releasing it around waits, and never touching
// Python once the interpreter is finalising).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/fork_state.hpp"
#include "runtime/blocking_region.hpp"

namespace orvia::python {

// ---- references -------------------------------------------------------------------------------

// An owning reference; use only while holding the interpreter lock.
class Ref {
  public:
    Ref() = default;
    // Takes over a new reference (nullptr allowed).
    static Ref steal(PyObject* object) { return Ref(object); }
    // Makes a new reference to a borrowed object (nullptr allowed).
    static Ref borrow(PyObject* object) { return Ref(Py_XNewRef(object)); }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (object_ != nullptr) Py_DECREF(object_);
    }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    Ref copy() const { return borrow(object_); }
    explicit operator bool() const { return object_ != nullptr; }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

  private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// A reference that may be dropped on any thread: without the interpreter lock the release is
// deferred to the next thread that takes it through `WithGil`.
class SharedRef {
  public:
    SharedRef() = default;
    explicit SharedRef(Ref ref) : object_(ref.release()) {}
    SharedRef(SharedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    SharedRef& operator=(SharedRef&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~SharedRef();

    PyObject* get() const { return object_; }
    // A new reference; needs the interpreter lock.
    Ref ref() const { return Ref::borrow(object_); }

  private:
    PyObject* object_ = nullptr;
};

// Releases `ref`. Dropping the last reference runs the object's finalizers, the application's
// code: on a thread of ours they run with the application's signal mask, as a callable does.
void release_reference(Ref ref);

// ---- errors -----------------------------------------------------------------------------------

// Thrown once a Python exception is set; the boundary returns the error indicator to Python.
struct ErrorAlreadySet {};

// An internal fault: becomes the panic exception at the boundary. Any other std::exception that
// reaches the boundary is treated the same way, with its what() as text.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_error_set() {
    throw ErrorAlreadySet{};
}
[[noreturn]] void fault(std::string message);

// Checks a new reference returned by the C API.
inline Ref check(PyObject* result) {
    if (result == nullptr) throw_error_set();
    return Ref::steal(result);
}
inline void check_status(int status) {
    if (status < 0) throw_error_set();
}

// Sets `type` with `message` and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// RuntimeError with exactly `text`, the reported-failure error of every Python-facing operation.
[[noreturn]] inline void raise_runtime_error(std::string_view text) {
    raise(PyExc_RuntimeError, text);
}

// The RuntimeError of a call that needs the module's threads in a forked child
// (common/fork_state.hpp): they stayed with the parent.
inline constexpr std::string_view kForkedChildText =
    "orvia_sdk cannot be used in a process forked after it started its threads (a scan, "
    "connection or stream): they exist only in the parent process. Start worker processes with "
    "the 'spawn' or 'forkserver' method (multiprocessing.get_context(\"spawn\")), or fork before "
    "orvia_sdk starts any thread";
inline void refuse_in_forked_child() {
    if (fork::in_forked_child()) raise_runtime_error(kForkedChildText);
}

// Creates the module's exception classes below, once per process, at module init. Never in a
// function-local static on first need: creating a class can run Python code that lets another
// thread in, which would then wait on the static's guard holding the interpreter lock.
void create_exception_types();
// The panic exception class (derived from BaseException).
PyObject* panic_exception_type();
// The awaitable bridge's fault exception class (derived from Exception).
PyObject* awaitable_fault_type();
// The error of an integer argument out of its parameter's range: a ValueError that is also an
// OverflowError, the interpreter's own error for an integer too wide for its C type.
PyObject* argument_range_error_type();
// Sets the panic exception for the C++ exception being handled.
void set_panic_from_current_exception();

// Counts a call from Python into the module for the exit hook (see `WithGil`); a call that
// starts once the interpreter is finalising is not counted.
class CallScope {
  public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

  private:
    bool counted_;
};

// Sets the error for a C++ exception that reached the boundary: MemoryError for an allocation
// failure, else the panic exception. The thread's own forced unwind (the interpreter ending a
// thread that comes back after finalisation) is never caught here: it passes on.
void set_error_from_current_exception();

// Runs `body` and returns what it returns to Python: a new reference, or nullptr with the
// exception set. C++ exceptions never cross into the interpreter; the forced unwind that ends
// a thread does (it is not an exception, and swallowing it aborts the process).
template <class Body>
PyObject* boundary(Body&& body) {
    CallScope call;
    try {
        return body();
    } catch (const ErrorAlreadySet&) {
        return nullptr;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Same for the slots that report failure as -1.
template <class Body>
int boundary_status(Body&& body) {
    CallScope call;
    try {
        return body();
    } catch (const ErrorAlreadySet&) {
        return -1;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

// The current exception, taken out of the interpreter (normalised), with its traceback.
struct FetchedError {
    Ref type;
    Ref value;
    Ref traceback;

    static FetchedError fetch();
    void restore() &&;
    // "PyErr { type: <class 'ValueError'>, value: ValueError('x'), traceback: Some(\"...\") }"
    std::string debug_text() const;
};

// A text quoted with escapes (\" \\ \n \r \t \0 \u{..}), as debug renderings show text.
std::string debug_quote(std::string_view text);

// ---- the interpreter lock ---------------------------------------------------------------------

// Whether the interpreter has started finalising (set by an atexit hook); from then on no thread
// of ours starts a call into Python.
bool interpreter_finalizing();
// Registers the atexit hook that sets the flag (once per process; needs the lock).
void register_finalization_hook();
// Registers `hook` (a function of no arguments) with atexit once per process; needs the lock.
// Hooks run in the reverse order of their registration.
void register_at_exit(PyMethodDef& hook);

// Attaches the calling thread to the interpreter and takes the lock (a thread that already holds
// it keeps it). `attached()` is false once the interpreter is finalising: do nothing then. A
// thread without a Python thread state keeps the one made here until the thread ends.
// The exit hook waits (for a bounded time) until no thread is inside such a scope or inside a
// counted call (`CallScope`), then closes the gate: no thread of ours takes the lock after that.
// The scope is a blocking region: the Python code run in it may take long, and a worker of a run
// time lends its role meanwhile; for the wait for the lock, one worker of each run time at a time
// lends its role.
class WithGil {
  public:
    WithGil();
    ~WithGil();
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;
    bool attached() const { return attached_; }

  private:
    runtime::BlockingRegion region_;  // first in, last out
    bool attached_ = false;
    bool kept_state_ = false;  // the thread's kept state was restored: saved again at the end
    PyGILState_STATE state_{};
};

// Blocks the calling thread until the process exits.
[[noreturn]] void park_until_exit();

// Runs `body`, which calls into Python inside a `WithGil` scope. A thread of ours that wants the
// lock back once the interpreter finalises (a callable or a log handler still running when the
// exit hook stopped waiting) never gets it. From Python 3.13.8 and 3.14 the interpreter blocks
// it in the wait until the process ends. Up to 3.13.7 the interpreter ends it by unwinding its
// stack, which would run our frames' clean-up without the lock and abort the process at the
// first coroutine frame (which catches and does not rethrow): the unwinding stops here and the
// thread parks until the process exits instead, as on the later versions. The thread holds no
// lock of the module there (background code calls Python with none held), so the exit goes on.
template <class Body>
decltype(auto) calling_python(Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
        park_until_exit();  // never leaves the handler: ending it would abort the process
    }
}

// Releases the interpreter lock for the scope: wrap every blocking wait of a Python-facing call.
// The thread's counted scopes are out of the count while it waits, so that the exit hook does not
// wait for it. A thread that comes back while the exit hook waits takes the lock again (the hook
// then waits for it to leave); one that comes back after the hook closed the gate never takes it
// (the finalising interpreter would end or block the thread in its wait): it parks until the
// process exits. The finalising thread itself (later exit hooks, finalisers) takes the lock back
// as usual.
class GilReleased {
  public:
    GilReleased();
    ~GilReleased();
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

    // Takes the lock back now; `before_park` runs first when the thread must park instead (to
    // give up what others may need, such as a mutex taken while waiting).
    template <class F>
    void reacquire(F&& before_park) {
        if (!claim_return()) {
            before_park();
            park_until_exit();
        }
        restore();
    }

  private:
    bool claim_return();  // false: the gate is closed, the thread must not take the lock
    void restore();

    int held_scopes_;  // the thread's counted scopes, out of the count while it waits
    int gil_depth_;
    PyThreadState* state_;
    bool restored_ = false;
};

template <class F>
decltype(auto) without_gil(F&& f) {
    GilReleased released;
    return std::forward<F>(f)();
}

// Locks `mutex` from a Python-facing call: at once when it is free, else with the interpreter
// lock released while waiting (a background holder may need the interpreter lock to finish).
template <class Mutex>
std::unique_lock<Mutex> lock_releasing_gil(Mutex& mutex) {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        GilReleased released;
        lock.lock();
        released.reacquire([&] { lock.unlock(); });  // never park holding the mutex
    }
    return lock;
}

}  // namespace orvia::python
