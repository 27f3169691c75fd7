// _orvia_testing: a test-only module (never installed) that links the same binding layer as the
// product module, registers the same classes and functions, and adds what tests need to drive the
// module from the inside: callables fired from worker threads, log records at any level and
// target, faults, and awaitables that sleep, fail or fault.
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/quiet_thread.hpp"
#include "data/callbacks.hpp"
#include "log/log.hpp"
#include "python/awaitable.hpp"
#include "python/bind.hpp"
#include "python/enums.hpp"
#include "python/module.hpp"
#include "python/records.hpp"
#include "python/registry.hpp"

#include "hook.hpp"

namespace orvia::python {
namespace {

// Runs `work` on `threads` new threads, started as the module starts its own, and joins them
// with the interpreter lock released.
template <class Work>
void on_worker_threads(std::size_t threads, Work work) {
    without_gil([&] {
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < threads; ++t)
            workers.push_back(quiet_thread([&, t] { work(t); }));
        for (auto& worker : workers)
            worker.join();
    });
}

void fire_eeg(std::vector<std::uint32_t> sequence_numbers, std::vector<double> lsl_timestamps,
              std::vector<std::vector<float>> channels, std::vector<std::uint32_t> stats,
              std::size_t times, std::size_t threads) {
    data::EegBatch batch{std::move(sequence_numbers), std::move(lsl_timestamps),
                         data::EegRows(channels), std::move(stats)};
    on_worker_threads(threads, [&](std::size_t) {
        for (std::size_t i = 0; i < times; ++i)
            data::call_eeg_data_callback(batch);
    });
}

void fire_imu(std::vector<std::vector<float>> rows, std::size_t times, std::size_t threads) {
    on_worker_threads(threads, [&](std::size_t) {
        for (std::size_t i = 0; i < times; ++i)
            data::handle_imu_data(rows);
    });
}

void fire_message(std::string device_id, std::string json, std::size_t times, std::size_t threads) {
    on_worker_threads(threads, [&](std::size_t) {
        for (std::size_t i = 0; i < times; ++i)
            data::handle_message_response({device_id, json});
    });
}

bool fire_impedance(std::uint8_t chip, std::vector<double> values) {
    bool had_callable = false;
    on_worker_threads(1, [&](std::size_t) {
        had_callable = data::has_imp_data_callback();
        if (had_callable) data::call_imp_data_callback(chip, values);
    });
    return had_callable;
}

// Level 0 error .. 4 trace, written `times` times from a worker thread.
void emit_log(std::uint8_t level, std::string target, std::string message,
              Default<std::size_t> times) {
    if (level > 4) raise(PyExc_ValueError, "level must be 0 to 4");
    const std::size_t count = std::move(times).value_or(1);
    on_worker_threads(1, [&](std::size_t) {
        for (std::size_t i = 0; i < count; ++i) {
            log::log(static_cast<log::Level>(level), target, "{}", message);
        }
    });
}

// Logs on the calling thread (which holds the interpreter lock) while a ValueError is pending,
// then raises that error.
void log_while_error_pending(std::string message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    log::warn("orvia_sdk::testing::pending", "{}", message);
    throw_error_set();
}

// Starts detached threads that deliver callables and log records until the process ends.
void start_flood(std::size_t threads) {
    for (std::size_t t = 0; t < threads; ++t) {
        quiet_thread([t] {
            for (std::uint32_t i = 0;; ++i) {
                data::EegBatch batch{{i}, {0.5}, {std::vector<float>(32, 1.0f)}, {0}};
                data::call_eeg_data_callback(std::move(batch));
                data::handle_imu_data({{1.0f, 2.0f, 3.0f}});
                data::handle_message_response({"dev", "{}"});
                log::info("orvia_sdk::testing::flood", "record {} of thread {}", i, t);
            }
        }).detach();
    }
}

void raise_fault(std::string text) {
    throw std::runtime_error(text);
}

// An allocation that fails inside a call.
void fail_allocation() {
    throw std::bad_alloc();
}

std::uint8_t enum_arg_value(EnumArg<PyEnum::EegSampleRate> fs) {
    return fs.value;
}

// Exercises every argument conversion: returns what it received.
std::tuple<double, std::int32_t, std::uint64_t, std::string, bool, std::vector<double>,
           std::optional<std::string>, std::uint8_t>
echo_args(double number, std::int32_t small, std::uint64_t big, std::string text, bool flag,
          std::vector<double> values, std::optional<std::string> maybe,
          Default<std::uint8_t> defaulted) {
    return {number,
            small,
            big,
            std::move(text),
            flag,
            std::move(values),
            std::move(maybe),
            std::move(defaulted).value_or(7)};
}

ScanResult make_scan_result(std::string id, std::string name, std::int16_t rssi, bool pairing,
                            std::uint8_t battery) {
    return ScanResult{std::move(id), std::move(name), rssi, pairing, battery};
}

BLEDeviceInfo make_device_info(std::string manufacturer, std::string model, std::string serial,
                               std::string hardware, std::string firmware) {
    return BLEDeviceInfo{std::move(manufacturer), std::move(model), std::move(serial),
                         std::move(hardware), std::move(firmware)};
}

std::string device_info_text(const BLEDeviceInfo& info) {
    return debug_text(info);
}

MdnsScanResult make_mdns_result(std::string fullname, std::string hostname, std::string addr,
                                std::uint16_t port, std::string sn, std::string model) {
    return MdnsScanResult{std::move(fullname), std::move(hostname), std::move(addr), port,
                          std::move(sn),       std::move(model)};
}

// Holds a shared borrow of a LslConfig while calling `func`: to observe borrow conflicts.
Ref with_shared_borrow(const LslConfig&, PyObject* func) {
    return check(PyObject_CallNoArgs(func));
}
Ref with_exclusive_borrow(LslConfig&, PyObject* func) {
    return check(PyObject_CallNoArgs(func));
}

// Counters of the sleeping awaitables: started, finished, aborted at their sleep.
std::atomic<int> sleeps_started{0};
std::atomic<int> sleeps_finished{0};
std::atomic<int> sleeps_aborted{0};

asio::awaitable<void> sleep_ms(std::uint32_t ms) {
    ++sleeps_started;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (...) {
        ++sleeps_aborted;
        throw;
    }
    ++sleeps_finished;
}

// An awaitable that sleeps, then resolves by `kind`: "unit", "none", "int" (to `value`),
// "error" (RuntimeError "failed: <value>") or "fault" (an internal fault).
Ref sleep_then(std::uint32_t ms, std::string kind, Default<std::uint32_t> value_arg) {
    const std::uint32_t value = std::move(value_arg).value_or(0);
    if (kind == "unit") {
        return make_awaitable([](std::uint32_t ms) -> asio::awaitable<Unit> {
            co_await sleep_ms(ms);
            co_return Unit{};
        }(ms));
    }
    if (kind == "none") {
        return make_awaitable([](std::uint32_t ms) -> asio::awaitable<None> {
            co_await sleep_ms(ms);
            co_return None{};
        }(ms));
    }
    if (kind == "int") {
        return make_awaitable(
            [](std::uint32_t ms, std::uint32_t value) -> asio::awaitable<std::uint32_t> {
                co_await sleep_ms(ms);
                co_return value;
            }(ms, value));
    }
    if (kind == "error") {
        return make_awaitable(
            [](std::uint32_t ms, std::uint32_t value) -> asio::awaitable<Result<Unit>> {
                co_await sleep_ms(ms);
                co_return Error{"failed: " + std::to_string(value)};
            }(ms, value));
    }
    if (kind == "fault") {
        return make_awaitable([](std::uint32_t ms) -> asio::awaitable<Unit> {
            co_await sleep_ms(ms);
            throw std::logic_error("impossible state in the work");
        }(ms));
    }
    raise(PyExc_ValueError, "unknown kind");
}

// Waits through `block_on` for a task on the shared run time that logs a warning (which needs
// the interpreter lock) and returns its answer.
std::uint32_t block_on_logging_task(std::uint32_t value) {
    return python::block_on([](std::uint32_t value) -> asio::awaitable<std::uint32_t> {
        auto handle =
            runtime::spawn_with_handle([](std::uint32_t value) -> asio::awaitable<std::uint32_t> {
                log::warn("orvia_sdk::testing::block_on", "task answering {}", value);
                co_return value + 1;
            }(value));
        auto result = co_await handle.join();
        co_return result ? *result : 0;
    }(value));
}

// Holds `mutex` on a worker thread that logs a warning before releasing it, while this call
// locks it too.
void contended_lock_with_logging() {
    static std::mutex mutex;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::lock_guard lock(mutex);
        held = true;
        log::warn("orvia_sdk::testing::lock", "holder logs while holding the lock");
    });
    while (!held)
        std::this_thread::yield();
    auto lock = lock_releasing_gil(mutex);
    lock.unlock();
    without_gil([&] { holder.join(); });
}

// Waits, without the interpreter lock, until the interpreter has started finalising.
void wait_until_finalizing() {
    without_gil([] {
        while (!interpreter_finalizing())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
}

std::vector<int> sleep_counters() {
    return {sleeps_started.load(), sleeps_finished.load(), sleeps_aborted.load()};
}

// A small class exercising every part of a class binding.
struct Probe {
    std::vector<double> values;
};

Result<Probe> make_probe(std::vector<double> values) {
    if (values.size() > 1000) return Error{"Too many values: " + std::to_string(values.size())};
    return Probe{std::move(values)};
}
double probe_sum(const Probe& probe) {
    double sum = 0;
    for (double v : probe.values)
        sum += v;
    return sum;
}
void probe_push(Probe& probe, double value) {
    probe.values.push_back(value);
}
// Calls `func` while holding the object exclusively.
Ref probe_mutate_with(Probe&, PyObject* func) {
    return check(PyObject_CallNoArgs(func));
}
Probe probe_of_size(std::size_t size) {
    return Probe{std::vector<double>(size, 1.0)};
}
std::size_t probe_size(const Probe& probe) {
    return probe.values.size();
}
std::string probe_repr(const Probe& probe) {
    return "Probe(" + std::to_string(probe.values.size()) + ")";
}
Ref probe_self(PyObject* self) {
    return Ref::borrow(self);
}
void probe_fault(const Probe&) {
    fault("fault inside a method");
}

PyTypeObject* class_Probe() {
    return define_class<Probe>([] {
        return ClassSpec<Probe>{
            .name = "orvia_sdk._orvia_sdk.Probe",
            .doc = "A probe.",
            .constructor = constructor<&make_probe>("Probe", "(values)"),
            .methods =
                {
                    method<&probe_sum>("Probe", "sum", "($self)"),
                    method<&probe_push>("Probe", "push", "($self, value)", "Appends a value."),
                    method<&probe_mutate_with>("Probe", "mutate_with", "($self, func)"),
                    method<&probe_self>("Probe", "itself", "($self)"),
                    method<&probe_fault>("Probe", "fault", "($self)"),
                    static_method<&probe_of_size>("Probe", "of_size", "(size)"),
                },
            .properties = {getter<&probe_size>("size", "Number of values.")},
            .slots = {unary_slot<&probe_repr>(Py_tp_repr)},
            .subclassable = true,
        };
    });
}

const Export kTestingExports[] = {
    ORVIA_HOOK(fire_eeg, "(sequence_numbers, lsl_timestamps, channels, stats, times, threads)"),
    ORVIA_HOOK(fire_imu, "(rows, times, threads)"),
    ORVIA_HOOK(fire_message, "(device_id, json, times, threads)"),
    ORVIA_HOOK(fire_impedance, "(chip, values)"),
    ORVIA_HOOK(emit_log, "(level, target, message, times=1)"),
    ORVIA_HOOK(log_while_error_pending, "(message)"),
    ORVIA_HOOK(start_flood, "(threads)"),
    ORVIA_HOOK(raise_fault, "(text)"),
    ORVIA_HOOK(fail_allocation, "()"),
    ORVIA_HOOK(enum_arg_value, "(fs)"),
    ORVIA_HOOK(echo_args, "(number, small, big, text, flag, values, maybe, defaulted=7)"),
    ORVIA_HOOK(make_scan_result, "(id, name, rssi, pairing, battery)"),
    ORVIA_HOOK(make_device_info, "(manufacturer, model, serial, hardware, firmware)"),
    ORVIA_HOOK(device_info_text, "(info)"),
    ORVIA_HOOK(make_mdns_result, "(fullname, hostname, addr, port, sn, model)"),
    ORVIA_HOOK(with_shared_borrow, "(config, func)"),
    ORVIA_HOOK(with_exclusive_borrow, "(config, func)"),
    ORVIA_HOOK(sleep_then, "(ms, kind, value=0)"),
    ORVIA_HOOK(sleep_counters, "()"),
    ORVIA_HOOK(block_on_logging_task, "(value)"),
    ORVIA_HOOK(contended_lock_with_logging, "()"),
    ORVIA_HOOK(wait_until_finalizing, "()"),
};

}  // namespace

// Hooks of other areas, each in its own file of this directory.
std::span<const Export> data_testing_exports();
std::span<const Export> net_testing_exports();
std::span<const Export> edf_testing_exports();
std::span<const Export> mdns_testing_exports();
std::span<const Export> dfu_testing_exports();
std::span<const Export> ble_testing_exports();

namespace {

int exec_testing_module(PyObject* module) {
    if (init_module(module, {__FILE__, __LINE__}) < 0) return -1;
    return boundary_status([&] {
        register_exports(module, kTestingExports);
        const Export probe[] = {{"Probe", &class_Probe, nullptr}};
        register_exports(module, probe);
        register_exports(module, data_testing_exports());
        register_exports(module, net_testing_exports());
        register_exports(module, edf_testing_exports());
        register_exports(module, mdns_testing_exports());
        register_exports(module, dfu_testing_exports());
        register_exports(module, ble_testing_exports());
        check_status(PyModule_AddObjectRef(module, "PanicException", panic_exception_type()));
        check_status(PyModule_AddObjectRef(module, "AwaitableFault", awaitable_fault_type()));
        return 0;
    });
}

PyModuleDef_Slot testing_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_testing_module)},
    {0, nullptr},
};

PyModuleDef testing_def = {
    PyModuleDef_HEAD_INIT, "_orvia_testing", "",      0,       nullptr,
    testing_slots,         nullptr,          nullptr, nullptr,
};

}  // namespace
}  // namespace orvia::python

PyMODINIT_FUNC PyInit__orvia_testing() {
    return PyModuleDef_Init(&orvia::python::testing_def);
}
