// One notification task per peripheral, routing its battery level and device data, and the taps
// on its data.
#include <map>

#include "ble/lib_internal.hpp"
#include "common/leaked.hpp"
#include "log/bytes.hpp"
#include "log/log.hpp"

namespace orvia::ble {
namespace {

// Compares the characteristic UUID alone, so the service that a notification came from plays no
// part in the choice.
bool is_data_notify(const Uuid& uuid) {
    return std::find(std::begin(DATA_NOTIFY_UUIDS), std::end(DATA_NOTIFY_UUIDS), uuid) !=
           std::end(DATA_NOTIFY_UUIDS);
}

// The entry that the registry keeps for a task. The flag is shared with the running coroutine, so
// setting it here is seen there at its next check.
struct NotificationTask {
    std::uint64_t serial = 0;
    runtime::AbortHandle handle;
    // Set when the task is replaced or stopped: from then on it reports nothing, even before
    // the abort has reached it.
    std::shared_ptr<std::atomic<bool>> retired;

    // The flag goes up before the abort, so a task that is still running when the abort is
    // requested already finds itself retired.
    void retire() const {
        // A default-constructed task has no flag; start_notification_task retires such a one when
        // it found no entry to replace.
        if (retired) retired->store(true);
        handle.abort();
    }
};

// One notification task per peripheral.
struct NotificationTasks {
    // Guards both the serial counter and the map.
    std::mutex mutex;
    // Serials count from 1, so the 0 of a default-constructed entry matches no started task.
    std::uint64_t next_serial = 1;
    std::map<BdAddr, NotificationTask> tasks;
};

NotificationTasks& notification_tasks() {
    static auto& tasks = leaked<NotificationTasks>();
    return tasks;
}

// Forgets a task's entry when the task ends, unless a newer task has taken its place.
struct TaskEntryEraser {
    BdAddr address;
    std::uint64_t serial;
    // Runs when the task's coroutine frame goes, whether it finished or was aborted.
    ~TaskEntryEraser() {
        auto& registry = notification_tasks();
        std::lock_guard lock(registry.mutex);
        auto found = registry.tasks.find(address);
        // The address alone can't tell two tasks apart. If task 1 was replaced by task 2, the
        // eraser of task 1 finds serial 2 under its address and leaves the entry in place.
        if (found != registry.tasks.end() && found->second.serial == serial) registry.tasks.erase(found);
    }
};

asio::awaitable<void> run_notification_task(std::shared_ptr<Peripheral> peripheral,
                                            runtime::broadcast::Receiver<Notification> stream,
                                            std::uint64_t serial,
                                            std::shared_ptr<const std::atomic<bool>> retired) {
    // Declared first, so it is destroyed after the unsubscribe below has ended and the entry stays
    // registered until then.
    TaskEntryEraser eraser{peripheral->address(), serial};
    co_await process_notifications(peripheral, std::move(stream), retired);
    // Ended by itself: its subscriptions go with it (a replaced task leaves them to the new one).
    if (!retired->load()) co_await peripheral->unsubscribe();
}

}  // namespace

// Does nothing when no task is registered. The entry is moved out under the lock and retired after
// it, and the task's own eraser later finds no entry with its serial.
void stop_notification_task(const BdAddr& address) {
    auto& registry = notification_tasks();
    NotificationTask task;
    {
        std::lock_guard lock(registry.mutex);
        auto found = registry.tasks.find(address);
        if (found == registry.tasks.end()) return;
        task = std::move(found->second);
        registry.tasks.erase(found);
    }
    task.retire();
}

// Retires the old task before the new one is spawned, so the two don't both report values of this
// address. The new entry can be stored only after the spawn, because it holds the task's abort
// handle.
void start_notification_task(std::shared_ptr<Peripheral> peripheral,
                             runtime::broadcast::Receiver<Notification> stream) {
    // Copied now, because the peripheral pointer is moved into the task before the address is used
    // for the last time.
    const BdAddr address = peripheral->address();
    stop_notification_task(address);
    auto& registry = notification_tasks();
    std::uint64_t serial;
    {
        std::lock_guard lock(registry.mutex);
        serial = registry.next_serial++;
    }
    // One flag with two holders: the coroutine reads it and the registry entry sets it.
    auto retired = std::make_shared<std::atomic<bool>>(false);
    // Spawned without the lock: the task may start (and end) on this thread at once.
    auto handle = runtime::spawn_with_handle(
        run_notification_task(std::move(peripheral), std::move(stream), serial, retired));
    NotificationTask replaced;
    {
        std::lock_guard lock(registry.mutex);
        auto& slot = registry.tasks[address];
        // Whatever sits in the slot now got there after the stop above, so it is taken out here
        // and retired once the lock is free.
        replaced = std::exchange(slot, NotificationTask{serial, handle.abort_handle(), retired});
    }
    replaced.retire();  // a concurrent connect's task, started meanwhile
}

// Empties the registry in one step and appends the handles to the caller's list, so that the
// caller still has something to refer to the stopped tasks by.
void retire_notification_tasks(std::vector<runtime::AbortHandle>& stopped) {
    auto& registry = notification_tasks();
    std::lock_guard lock(registry.mutex);
    for (auto& [address, task] : registry.tasks) {
        task.retire();
        stopped.push_back(task.handle);
    }
    registry.tasks.clear();
}

namespace {

struct DataTaps {
    std::mutex mutex;
    // A multimap, because several taps may listen to the same address at once.
    std::multimap<BdAddr, std::shared_ptr<const DataTap>> taps;
};

DataTaps& data_taps() {
    static auto& taps = leaked<DataTaps>();
    return taps;
}

// Hands `bytes` to the taps of `address`, copied out so that none is called under the lock.
void feed_data_taps(const BdAddr& address, std::span<const std::uint8_t> bytes) {
    // The copied pointers keep the tap objects alive through their calls, and a tap may itself add
    // or remove registrations because the registry is unlocked by then.
    std::vector<std::shared_ptr<const DataTap>> targets;
    {
        auto& registry = data_taps();
        std::lock_guard lock(registry.mutex);
        auto [first, last] = registry.taps.equal_range(address);
        for (; first != last; ++first) targets.push_back(first->second);
    }
    for (const auto& tap : targets) (*tap)(bytes);
}

}  // namespace

DataTapRegistration::DataTapRegistration(BdAddr address, DataTap tap)
    : address_(address), tap_(std::make_shared<const DataTap>(std::move(tap))) {
    auto& registry = data_taps();
    std::lock_guard lock(registry.mutex);
    registry.taps.emplace(address_, tap_);
}

// Several taps can share an address, so the entry is found by comparing the tap pointer that the
// constructor stored, not by the address alone.
DataTapRegistration::~DataTapRegistration() {
    auto& registry = data_taps();
    std::lock_guard lock(registry.mutex);
    auto [first, last] = registry.taps.equal_range(address_);
    for (; first != last; ++first) {
        if (first->second == tap_) {
            registry.taps.erase(first);
            break;
        }
    }
}

// Runs until the stream ends or the retired flag is seen. A null flag is allowed and means that
// only the stream's end stops the loop.
asio::awaitable<void> process_notifications(std::shared_ptr<Peripheral> peripheral,
                                            runtime::broadcast::Receiver<Notification> stream,
                                            std::shared_ptr<const std::atomic<bool>> retired) {
    const BdAddr address = peripheral->address();
    auto properties = co_await peripheral->properties();
    if (!properties) {
        log::error(kTarget, "Failed to process notifications data: {}", properties.error().to_string());
        co_return;
    }
    // The outer result, the properties and the local name can each be missing; the name serves the
    // log lines only and is read once, before the loop.
    const std::string name = properties->has_value() && (*properties)->local_name
                                 ? *(*properties)->local_name
                                 : std::string("N/A");
    for (;;) {
        auto received = co_await stream.recv();
        if (!received) {
            // Lagged means that this reader fell behind and values were dropped, but the stream
            // goes on; another error ends the loop.
            if (received.error().kind != runtime::broadcast::RecvError::Kind::Lagged) break;
            log::warn(kTarget, "{}, notifications lost: {}", name, received.error().to_string());
            continue;
        }
        // Checked after the wait, so a value that arrives once the task is retired is dropped.
        if (retired && retired->load()) break;
        Notification n = std::move(*received);
        // Device data is shown by its length only: it may carry a secret (a WiFi password).
        const bool device_data = is_data_notify(n.uuid);
        if (log::enabled(log::Level::Trace, kTarget))
            log::trace(kTarget, "Received uuid: {}, value: {}", n.uuid.to_string(),
                       log::decimal_list(n.value, device_data ? 0 : log::kLoggedBytes));
        if (n.uuid == kBatteryLevel && n.read) {
            // A first reading is logged and kept from the battery callback.
            if (!n.value.empty()) log::info(kTarget, "Read battery level: {}", n.value[0]);
        } else if (n.uuid == kBatteryLevel) {
            if (n.value.empty()) {
                log::debug(kTarget, "{}, empty battery level notification skipped", name);
                continue;
            }
            const std::uint8_t level = n.value[0];
            log::debug(kTarget, "{}, battery level: {}", name, level);
            // The level is the first byte of the value; further bytes are ignored.
            if (auto callable = BATTERY_LEVEL_CALLBACK().get()) (*callable)(address.to_string(), level);
        } else if (device_data) {
            if (log::enabled(log::Level::Trace, kTarget))
                log::trace(kTarget, "{}, Received data: {}", name, log::decimal_list(n.value, 0));
            // The taps come first, since the callback below takes the bytes by move.
            feed_data_taps(address, n.value);
            if (auto callable = RECEIVED_DATA_CALLBACK().get())
                (*callable)(address.to_string(), std::move(n.value));
        }
    }
}

// An entry alone proves nothing: a task that ends before start_notification_task has stored its
// entry erases nothing and leaves a finished one behind, hence the question to the handle.
bool notification_task_running(const BdAddr& address) {
    auto& registry = notification_tasks();
    std::lock_guard lock(registry.mutex);
    auto found = registry.tasks.find(address);
    return found != registry.tasks.end() && !found->second.handle.is_finished();
}

}  // namespace orvia::ble
