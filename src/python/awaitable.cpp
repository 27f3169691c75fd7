#include "python/awaitable.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/leaked.hpp"
#include "common/quiet_thread.hpp"

namespace orvia::python::detail {
namespace {

// complete(future, is_fault_or_error, value): runs on the loop's thread; a future that is already
// done (cancelled) is left alone.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "complete_future takes 3 arguments");
        return nullptr;
    }
    PyObject* future = args[0];
    Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
    if (!done) return nullptr;
    if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
    const char* method = PyObject_IsTrue(args[1]) ? "set_exception" : "set_result";
    return PyObject_CallMethod(future, method, "(O)", args[2]);
}

PyMethodDef complete_future_def = {
    "_orvia_complete_future",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete_future)), METH_FASTCALL,
    nullptr};

constexpr const char* kAbortCapsule = "orvia_sdk.abort_handle";

void destroy_abort_capsule(PyObject* capsule) {
    delete static_cast<runtime::AbortHandle*>(PyCapsule_GetPointer(capsule, kAbortCapsule));
}

// Done callback of the future, bound to a capsule holding the task's abort handle.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get())) {
        auto* handle =
            static_cast<runtime::AbortHandle*>(PyCapsule_GetPointer(capsule, kAbortCapsule));
        // A forked child's copy of the task is its parent's.
        if (handle != nullptr && !fork::in_forked_child()) handle->abort();
    }
    Py_RETURN_NONE;
}

PyMethodDef on_future_done_def = {"_orvia_abort_on_cancel", on_future_done, METH_O, nullptr};

}  // namespace

std::string describe_fault(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (*e.what() != '\0') return e.what();
    } catch (...) {
    }
    return "internal fault";
}

namespace {

// Completions on their way to their futures, and the one thread that delivers them.
class Completions {
  public:
    void push(std::shared_ptr<AwaitTarget> target, AwaitOutcome outcome) {
        std::deque<Pending> here;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({std::move(target), std::move(outcome)});
            if (started_ || start_deliverer()) {
                ready_.notify_one();
                return;
            }
            here.swap(queue_);  // no thread can start now: this one delivers
        }
        deliver(here);
    }

  private:
    struct Pending {
        std::shared_ptr<AwaitTarget> target;
        AwaitOutcome outcome;
    };

    bool start_deliverer() {
        try {
            quiet_thread([this] { deliver_forever(); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        started_ = true;
        return true;
    }

    [[noreturn]] void deliver_forever() {
        for (;;) {
            std::deque<Pending> batch;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                batch.swap(queue_);
            }
            deliver(batch);
        }
    }

    static void deliver(std::deque<Pending>& batch) {
        WithGil gil;
        if (!gil.attached()) return;
        for (auto& pending : batch)
            pending.target->complete_now(pending.outcome);
        batch.clear();  // the outcomes' values and the targets go while the lock is held
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Pending> queue_;
    bool started_ = false;
};

}  // namespace

void AwaitTarget::complete(AwaitOutcome outcome) {
    static auto& completions = leaked<Completions>();
    completions.push(shared_from_this(), std::move(outcome));
}

void AwaitTarget::complete_now(AwaitOutcome& outcome) {
    Ref value;
    bool is_exception = false;
    if (!outcome.fault.empty()) {
        value =
            Ref::steal(PyObject_CallFunction(awaitable_fault_type(), "s", outcome.fault.c_str()));
        is_exception = true;
    } else {
        try {
            value = outcome.value();
        } catch (const ErrorAlreadySet&) {
            is_exception = true;
        } catch (...) {
            set_panic_from_current_exception();
            is_exception = true;
        }
        if (is_exception) value = FetchedError::fetch().value;
        outcome.value = nullptr;  // releases the work's value under the lock
    }
    // One per completion, not a function-local static: a second thread would wait for the static
    // holding the interpreter lock while the first one's creation of it let that thread in.
    Ref complete = value ? Ref::steal(PyCFunction_NewEx(&complete_future_def, nullptr, nullptr))
                         : Ref();
    if (complete) {
        Ref scheduled = calling_python([&] {
            return Ref::steal(PyObject_CallMethod(loop_.get(), "call_soon_threadsafe", "OOOO",
                                                  complete.get(), future_.get(),
                                                  is_exception ? Py_True : Py_False, value.get()));
        });
    }
    // A closed loop refuses the call: nobody waits for this future any more.
    if (PyErr_Occurred()) PyErr_Clear();
    release_reference(std::move(value));
}

std::shared_ptr<AwaitTarget> new_await_target(Ref& future) {
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    Ref loop = check(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    future = check(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    return std::make_shared<AwaitTarget>(SharedRef(std::move(loop)), SharedRef(future.copy()));
}

void abort_on_cancel(PyObject* future, runtime::AbortHandle task) {
    auto* handle = new runtime::AbortHandle(std::move(task));
    Ref capsule = Ref::steal(PyCapsule_New(handle, kAbortCapsule, &destroy_abort_capsule));
    if (!capsule) {
        delete handle;
        throw_error_set();
    }
    Ref callback = check(PyCFunction_NewEx(&on_future_done_def, capsule.get(), nullptr));
    check(PyObject_CallMethod(future, "add_done_callback", "O", callback.get()));
}

}  // namespace orvia::python::detail
