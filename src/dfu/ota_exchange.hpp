// The update exchange, the same over both transports: the host announces the image, the device
// pulls it by offset (one chunk per request), reports the download finished, is told to reboot
// and reports its reboot. `run_dfu_flow` drives one update to its end; `dfu_response_task` reads
// the device's answers and answers them through `handle_ota_response`.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "dfu/dfu_manager.hpp"
#include "proto/messages.hpp"
#include "proto/msg_parser.hpp"

namespace orvia::dfu {

inline constexpr std::size_t kMcuChunkSize = 512;
inline constexpr std::size_t kBleChunkSize = 180;
// A repeated request for the offset sent last is answered again only after this long.
inline constexpr std::chrono::milliseconds kRetransmitGuard{500};

// The update ends in `Error` when the device sends no update answer for this long (30 s unless
// changed; tests shorten it), or quietly once it is `Rebooting`. Process-wide, read when an
// update starts.
std::chrono::milliseconds dfu_inactivity_timeout();
void set_dfu_inactivity_timeout(std::chrono::milliseconds timeout);

// Drives one update from the image to its end: success once the device reports its reboot or
// its link ends while it reboots (the state stays `Rebooting`), or an error text:
// "DFU 流程错误，状态: {}", "DFU 流程未完成，状态: {}", or "File size is too large" for an image
// whose length does not fit 32 bits. `answers` is the subscription to the parser that decodes
// the device's bytes. When it ends it stops its response task and gives back what the update
// holds (`DfuManager::release_holds`); cancelled, it leaves the response task running to the
// update's end, which then gives them back.
asio::awaitable<Status> run_dfu_flow(SharedDfuManager manager, std::vector<std::uint8_t> image,
                                     DfuSink sink, proto::ParsedReceiver answers,
                                     std::chrono::milliseconds inactivity_timeout);

// Reads the device's answers until the update succeeds, fails (a lagging or closed stream, an
// ABORT, or silence past `inactivity_timeout` set `Error`) or the task is aborted. Once the state
// is `Rebooting`, a closed stream or silence ends the update with the state left as it is.
asio::awaitable<void> dfu_response_task(SharedDfuManager manager,
                                        std::shared_ptr<const std::vector<std::uint8_t>> image,
                                        std::shared_ptr<const DfuSink> sink,
                                        proto::ParsedReceiver answers,
                                        std::chrono::milliseconds inactivity_timeout);

// Answers one device report; never waits. The caller holds the manager's mutex. Progress is
// reported when it moves: the offset asked for, and the whole image once the device has it all
// (DOWNLOAD_FINISHED, or a request at or past the end).
void handle_ota_response(DfuManager& manager, const proto::OtaConfigResp& response,
                         std::span<const std::uint8_t> image, const DfuSink& sink);

// Logs the end of the transfer and its duration; ends at `Success`, `Error` or a closed channel.
asio::awaitable<void> dfu_progress_watch_task(std::chrono::steady_clock::time_point start,
                                              runtime::watch::Receiver<DfuState> states);

}  // namespace orvia::dfu
