/*
 * Keeps one update's record and publishes every change of it to the callables and watch channels.
 * `prepare_image` comes first: it resets the transfer fields, reports zero progress and enters
 * `Starting`. From then on the exchange moves the state with `set_state` and reports offsets with
 * `emit_progress`. The state also decides when the update's share of the running count and its
 * claim on the device are given back.
 */
#include "dfu/dfu_manager.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/tcp_tasks.hpp"

namespace orvia::dfu {
namespace {

constexpr std::string_view kTarget = log::target::dfu_manager;

// OpenSSL reports the digest's real length, which sizes the text: the 16 bytes of an MD5 become 32
// characters. The high half of a byte goes first, so 0x3A is written "3a".
std::string digest_hex(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // One-shot digest; fails only when OpenSSL cannot allocate, which we treat as fatal.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) != 1) {
        throw std::runtime_error("digest computation failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(2 * length, '\0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return text;
}

// `Rebooting` is left out, so the share is given back as soon as the reboot begins, before the
// outcome is known.
bool counts_as_running(DfuState state) {
    return state == DfuState::Starting || state == DfuState::Transferring ||
           state == DfuState::TransferFinished;
}

}  // namespace

std::string_view dfu_state_name(DfuState state) {
    switch (state) {
        case DfuState::Success:
            return "Success";
        case DfuState::Error:
            return "Error";
        case DfuState::Idle:
            return "Idle";
        case DfuState::Starting:
            return "Starting";
        case DfuState::Transferring:
            return "Transferring";
        case DfuState::TransferFinished:
            return "TransferFinished";
        case DfuState::Rebooting:
            return "Rebooting";
    }
    // Reached only by a value that is no enumerator, such as 2 made by a cast.
    return "Idle";
}

std::string md5_hex_of(std::span<const std::uint8_t> bytes) {
    return digest_hex(EVP_md5(), bytes);
}

std::string sha256_hex_of(std::span<const std::uint8_t> bytes) {
    return digest_hex(EVP_sha256(), bytes);
}

ORVIA_DEFINE_SLOT(DfuStateCallback, DFU_STATE_CALLBACK)
ORVIA_DEFINE_SLOT(DfuProgressCallback, DFU_PROGRESS_CALLBACK)

void McuDfuShare::hold(bool running) {
    // Keeps additions and subtractions paired: repeated calls and the destructor's `hold(false)`
    // change the count at most once per transition.
    if (running == held_) return;
    held_ = running;
    if (running) {
        net::McuDfuInProgress.fetch_add(1, std::memory_order_acq_rel);
    } else {
        net::McuDfuInProgress.fetch_sub(1, std::memory_order_acq_rel);
    }
}

// Each channel is created once as a pair; the private constructor then moves its two ends into
// separate members.
DfuManager::DfuManager(DfuMode mode, Clock clock)
    : DfuManager(mode, std::move(clock), runtime::watch::channel(DfuState::Idle),
                 runtime::watch::channel(DfuProgress{})) {}

DfuManager::DfuManager(DfuMode mode, Clock clock, StateChannel state, ProgressChannel progress)
    : mode(mode),
      state_tx(std::move(state.first)),
      state_rx(std::move(state.second)),
      progress_tx(std::move(progress.first)),
      progress_rx(std::move(progress.second)),
      clock(std::move(clock)) {}

void DfuManager::prepare_image(std::span<const std::uint8_t> image) {
    total = image.size();
    if (mode == DfuMode::Ble) {
        md5_hex = md5_hex_of(image);
        sha256_hex = sha256_hex_of(image);
    }
    uploaded = 0;
    // Forgets earlier sends, so the retransmit guard cannot swallow the first request for offset
    // 0.
    last_sent_offset.reset();
    last_sent_at.reset();
    // Progress goes out before the state, so whoever hears `Starting` can already read the new
    // total.
    emit_progress();
    set_state(DfuState::Starting);
}

void DfuManager::set_state(DfuState state) {
    const DfuState previous = state_rx.borrow();
    if (previous == state) return;
    if (mode == DfuMode::Mcu) mcu_share_.hold(counts_as_running(state));
    // Given back before the callable hears of the end, so that it may start the next update.
    if (state == DfuState::Success || state == DfuState::Error) claim_.reset();
    DFU_STATE_CALLBACK()(state);
    if (!state_tx.send(state)) log::warn(kTarget, "无法更新状态，接收者已关闭");
    log::debug(kTarget, "DFU 状态从 {} 变更为 {}", dfu_state_name(previous),
               dfu_state_name(state));
}

void DfuManager::emit_progress() {
    log::debug(kTarget, "{} DFU更新进度: {}/{}", mode == DfuMode::Ble ? "BLE" : "MCU", uploaded,
               total);
    // An empty image reports 0 instead of dividing by zero; 512 of 2048 bytes gives 25.
    const float pct = total == 0 ? 0.0F
                                 : static_cast<float>(uploaded) / static_cast<float>(total) * 100.0F;
    const DfuProgress progress{.total = total, .uploaded = uploaded, .pct = pct};
    DFU_PROGRESS_CALLBACK()(progress);
    if (!progress_tx.send(progress)) log::warn(kTarget, "无法更新进度，接收者已关闭");
}

}  // namespace orvia::dfu
