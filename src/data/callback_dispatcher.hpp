// A named bounded queue with one worker task that hands each item, one at a time and in order,
// to a handler on the blocking pool. The decoding thread offers items without waiting: a full
// queue drops the item with a warning; a queue whose worker has ended is replaced.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "data/callbacks.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "proto/orvia/parsed_message.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"

namespace orvia::data {

inline constexpr std::size_t DISPATCH_QUEUE_CAPACITY = 1024;
inline constexpr std::string_view kDispatcherTarget = log::target::callback_dispatcher;

template <class Item>
class CallbackDispatcher {
  public:
    using Handler = void (*)(Item item);
    using Sender = runtime::mpsc::Sender<Item>;
    using Receiver = runtime::mpsc::Receiver<Item>;

    CallbackDispatcher(std::string_view name, Handler handler) : name_(name), handler_(handler) {}

    void dispatch(Item item) {
        for (;;) {
            std::shared_ptr<Sender> sender = current_sender();
            auto refused = sender->try_send(std::move(item));
            if (refused.ok()) return;
            if (refused.error().is_full()) {
                // One per item dropped: limited with the feeding stream's lines.
                if (log::admit_here(log::Level::Warn, kDispatcherTarget,
                                    "callback dispatcher is full")) {
                    log::warn(kDispatcherTarget,
                              "⚠️  {} callback dispatcher is full (lagging callback). Dropping "
                              "sample to prevent memory overflow!",
                              name_);
                }
                return;
            }
            {
                std::lock_guard lock(mutex_);
                if (sender_ == sender) sender_.reset();
            }
            log::warn(kDispatcherTarget, "Restarting {} callback dispatcher after send failure",
                      name_);
            item = std::move(refused.error().value);
        }
    }

  private:
    // The stored sender; a new queue and worker when none is stored.
    std::shared_ptr<Sender> current_sender() {
        std::lock_guard lock(mutex_);
        if (!sender_) {
            auto [tx, rx] = runtime::mpsc::channel<Item>(DISPATCH_QUEUE_CAPACITY);
            runtime::spawn(worker(std::move(rx), handler_, name_));
            sender_ = std::make_shared<Sender>(std::move(tx));
        }
        return sender_;
    }

    static asio::awaitable<void> worker(Receiver receiver, Handler handler, std::string_view name) {
        for (;;) {
            std::optional<Item> item = co_await receiver.recv();
            if (!item) {
                log::warn(kDispatcherTarget, "{} callback dispatcher stopped", name);
                co_return;
            }
            // A named awaitable, not a temporary, lives across the suspension (GCC 12 coroutines).
            auto call = runtime::spawn_blocking(
                [handler, item = std::move(*item)]() mutable { handler(std::move(item)); });
            co_await std::move(call);
        }
    }

    std::string_view name_;
    Handler handler_;
    std::mutex mutex_;
    std::shared_ptr<Sender> sender_;
};

using MessageResponse = std::pair<std::string, std::string>;  // device id, JSON text

CallbackDispatcher<ImuRows>& IMU_DISPATCHER();
CallbackDispatcher<MessageResponse>& MESSAGE_DISPATCHER();

// Queues the message's JSON text (empty when it cannot be written) for the message callable.
void dispatch_message_response(std::string device_id, const proto::ParsedMessage& message);

}  // namespace orvia::data
