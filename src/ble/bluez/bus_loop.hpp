// One connection to the system bus with a thread of its own that owns it: every sd-bus call,
// match handler and method reply runs on that thread (sd-bus is not thread-safe). Other threads
// hand it jobs with `post`; coroutines await results through `run` and `call`, which resume them
// on their own executor, so no worker of a run time ever waits for the bus.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ble/bluez/errors.hpp"
#include "common/expected.hpp"
#include "runtime/oneshot.hpp"

namespace orvia::ble::bluez {

template <class T>
using DbusResult = Expected<T, DbusError>;

// Method options ("a{sv}") as plain values: sd-bus variants are made, used and dropped on the bus
// thread only, since a variant shares unsynchronised state with the thread that made it.
using OptionValue = std::variant<bool, std::string, std::vector<std::string>>;
using Options = std::map<std::string, OptionValue>;

namespace detail {
template <class T>
const T& to_dbus(const T& value) {
    return value;
}
std::map<std::string, sdbus::Variant> to_dbus(const Options& options);
}  // namespace detail

class BusLoop {
  public:
    using Job = std::function<void(sdbus::IConnection&)>;

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and starts the thread.
    static DbusResult<std::unique_ptr<BusLoop>> open();
    ~BusLoop();
    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    // Runs `job` on the bus thread; dropped once the loop has stopped.
    void post(Job job);

    // Whether the bus thread still runs (false once the connection was lost).
    bool alive() const;

    // Whether the calling thread is the bus thread.
    bool on_bus_thread() const { return std::this_thread::get_id() == core_->thread_id; }

    // Runs `function` on the bus thread and resumes with what it returns; a thrown sdbus::Error
    // becomes the error.
    template <class F>
    asio::awaitable<DbusResult<std::invoke_result_t<F&, sdbus::IConnection&>>> run(F function) {
        using R = std::invoke_result_t<F&, sdbus::IConnection&>;
        using Out = DbusResult<R>;
        auto [tx, rx] = runtime::oneshot::channel<Out>();
        auto sender = std::make_shared<decltype(tx)>(std::move(tx));
        post([sender, function = std::move(function)](sdbus::IConnection& connection) mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    function(connection);
                    (void)sender->send(Out{});
                } else {
                    (void)sender->send(Out(function(connection)));
                }
            } catch (const sdbus::Error& e) {
                (void)sender->send(Out(DbusError{e.getName(), e.getMessage()}));
            }
        });
        auto got = co_await rx.recv();
        if (!got) co_return Out(DbusError{"org.freedesktop.DBus.Error.Disconnected", "bus closed"});
        co_return std::move(*got);
    }

    // Calls `method` of `interface` on the object `path` of `destination`, and resumes with the
    // reply's values (a tuple of `Out...`) or the error reply.
    // (Names are plain pointers to constants, so that a caller's co_await expression holds no
    // temporary that GCC 12 might destroy twice.)
    template <class... Out, class... In>
    asio::awaitable<DbusResult<std::tuple<Out...>>> call(const char* destination, std::string path,
                                                         const char* interface, const char* method,
                                                         std::chrono::milliseconds timeout,
                                                         In... args) {
        using Result = DbusResult<std::tuple<Out...>>;
        auto [tx, rx] = runtime::oneshot::channel<Result>();
        auto sender = std::make_shared<decltype(tx)>(std::move(tx));
        post([sender, destination = std::string(destination), path = std::move(path),
              interface = std::string(interface), method = std::string(method), timeout,
              arguments = std::make_tuple(std::move(args)...)](sdbus::IConnection& bus) mutable {
            try {
                auto& target = proxy(bus, destination, path);
                auto invoker = target.callMethodAsync(method);
                invoker.onInterface(interface).withTimeout(timeout);
                std::apply([&](const auto&... a) { invoker.withArguments(detail::to_dbus(a)...); }, arguments);
                invoker.uponReplyInvoke([sender](const sdbus::Error* error, Out... out) {
                    if (error) {
                        (void)sender->send(Result(DbusError{error->getName(), error->getMessage()}));
                    } else {
                        (void)sender->send(Result(std::make_tuple(std::move(out)...)));
                    }
                });
            } catch (const sdbus::Error& e) {
                (void)sender->send(Result(DbusError{e.getName(), e.getMessage()}));
            }
        });
        auto got = co_await rx.recv();
        if (!got) co_return Result(DbusError{"org.freedesktop.DBus.Error.Disconnected", "bus closed"});
        co_return std::move(*got);
    }

    // The bus thread's proxy of `connection` for (destination, path), made on first use.
    static sdbus::IProxy& proxy(sdbus::IConnection& connection, const std::string& destination,
                                const std::string& path);

    // Keeps `object` (an exported object, say) until the bus thread ends, and destroys it there.
    static void keep(std::shared_ptr<void> object);

  private:
    // What the bus thread works on. The thread shares it, so the loop may be destroyed from
    // any thread, its own included (then the thread ends on its own after the current job).
    struct Core {
        std::unique_ptr<sdbus::IConnection> connection;
        int wake_fd = -1;
        std::mutex mutex;
        std::deque<Job> jobs;
        bool stopping = false;
        std::thread::id thread_id;
        std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>> proxies;
        std::vector<std::shared_ptr<void>> kept;
        ~Core();
        bool stopping_now();
        void wake();
        void loop();
    };

    explicit BusLoop(std::shared_ptr<Core> core);

    static thread_local Core* current_core_;  // set on a bus thread only

    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace orvia::ble::bluez
