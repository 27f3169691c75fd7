// The BLE link: the process-wide central adapter and its event listener, scanning, connect and
// disconnect, the per-peripheral notification task, the chunked write path and the device's
// requests. Reports reach the user through the slots of ble/callbacks.hpp.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble/address.hpp"
#include "ble/callbacks.hpp"
#include "ble/peripheral.hpp"
#include "common/result.hpp"

namespace orvia::ble {

// The device's four custom services; their notify characteristics have 0003 in place of 0001.
// The 4de5 services are named by the project id in their fourth group (the `MsgType` value:
// ae01 Pellix, ae0c Yem, ae0b Orvia).
inline constexpr Uuid kVeskService{{0x0d, 0x74, 0x00, 0x01, 0xd2, 0x6f, 0x4d, 0xbb, 0x95, 0xe8, 0xa4, 0xf5, 0xc5, 0x5c, 0x57, 0xa9}};
inline constexpr Uuid kPellixService{{0x4d, 0xe5, 0x00, 0x01, 0xa2, 0x0c, 0xae, 0x01, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02}};
inline constexpr Uuid kYemService{{0x4d, 0xe5, 0x00, 0x01, 0xa2, 0x0c, 0xae, 0x0c, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02}};
inline constexpr Uuid kOrviaService{{0x4d, 0xe5, 0xa2, 0x0c, 0x00, 0x01, 0xae, 0x0b, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02}};
inline constexpr Uuid DEVICE_SERVICE_UUIDS[] = {kPellixService, kYemService, kOrviaService, kVeskService};
inline constexpr Uuid DATA_NOTIFY_UUIDS[] = {
    {{0x0d, 0x74, 0x00, 0x03, 0xd2, 0x6f, 0x4d, 0xbb, 0x95, 0xe8, 0xa4, 0xf5, 0xc5, 0x5c, 0x57, 0xa9}},
    {{0x4d, 0xe5, 0x00, 0x03, 0xa2, 0x0c, 0xae, 0x01, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02}},
    {{0x4d, 0xe5, 0x00, 0x03, 0xa2, 0x0c, 0xae, 0x0c, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02}},
    {{0x4d, 0xe5, 0xa2, 0x0c, 0x00, 0x03, 0xae, 0x0b, 0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02}},
};
// Manufacturer, model, serial, hardware, firmware: the Device Information texts, in that order.
inline constexpr Uuid kDeviceInfoUuids[] = {Uuid::from_u16(0x2A29), Uuid::from_u16(0x2A24),
                                            Uuid::from_u16(0x2A25), Uuid::from_u16(0x2A27),
                                            Uuid::from_u16(0x2A26)};
// Company identifiers under which the device puts battery level and pairing mode.
inline constexpr std::uint16_t kCompanyId = 0x4C56;
inline constexpr std::uint16_t kCompanyIdSwapped = 0x564C;

// ---- adapter and listener (central_adapter.cpp) ----

// The stored adapter (a shared handle), or null before a successful `init_adapter`.
std::shared_ptr<Adapter> get_central_adapter();
// Takes the first adapter of the selected central, stores it and starts the event listener (a
// second call with the same adapter keeps the running listener; another adapter replaces it).
asio::awaitable<BleResult<void>> init_adapter();
// Whether an event listener is running now.
bool central_event_listener_running();

// What the listener makes of a manufacturer-data advertisement: battery level and pairing mode.
struct AdvertisedStatus {
    std::uint8_t battery_level = 0;
    bool is_in_pairing_mode = false;
};
AdvertisedStatus advertised_status(const std::vector<Uuid>& services,
                                   const std::map<std::uint16_t, Bytes>& manufacturer_data);
// The name reported for a discovered device: its local name, or "Reridi [EEG-XXXXX]" from the
// last five hex digits of its address when it has none or it is "N/A".
std::string discovered_name(const BdAddr& address, const std::optional<std::string>& local_name);

// ---- scanning (scan.cpp) ----

// Set by a scan start, cleared by a stop (and by a failed platform start).
std::atomic<bool>& SCAN_RUNNING();
// Block the calling thread until the platform has started or stopped (they never hold a lock
// while waiting).
void start_scan_with_uuids(std::vector<Uuid> services);
void stop_scan();

// ---- connect and disconnect (connect.cpp) ----

// The whole connect of `id`, reporting Connecting, then Connected or Disconnected. Fails only
// for an id that is no address (before any report).
asio::awaitable<Status> connect_ble(std::string id);
// Reports Disconnecting, disconnects and stops the peripheral's notification task. Fails only
// for an id that is no address.
asio::awaitable<Status> disconnect_ble(std::string id);
// The first characteristic with `uuid` read as UTF-8 text (invalid sequences become U+FFFD);
// empty when there is none or the read fails.
asio::awaitable<std::string> read_characteristic_string(std::shared_ptr<Peripheral> peripheral,
                                                        Uuid uuid);

// ---- notifications (notifications.cpp) ----

// Routes the peripheral's notifications until its stream ends, the task is stopped, or
// `retired` (if given) is set.
asio::awaitable<void> process_notifications(std::shared_ptr<Peripheral> peripheral,
                                            runtime::broadcast::Receiver<Notification> stream,
                                            std::shared_ptr<const std::atomic<bool>> retired = nullptr);
// Taps on the data notifications of one peripheral: while registered, every data notification of
// `address` is also handed to `tap` (on the notification task's thread, in arrival order).
using DataTap = std::function<void(std::span<const std::uint8_t>)>;
class DataTapRegistration {
  public:
    DataTapRegistration(BdAddr address, DataTap tap);
    ~DataTapRegistration();
    DataTapRegistration(const DataTapRegistration&) = delete;
    DataTapRegistration& operator=(const DataTapRegistration&) = delete;

  private:
    BdAddr address_;
    std::shared_ptr<const DataTap> tap_;
};
// Whether a notification task runs for `address`: its data reaches the taps.
bool notification_task_running(const BdAddr& address);

// ---- writes (writes.cpp) ----

// ATT MTU; writes are cut into chunks of BLE_MTU - 3 bytes.
std::size_t ble_mtu();
// "Write characteristic not found for peripheral: <id>".
Error write_characteristic_not_found(const BdAddr& address);

// Bytes of a buffer that log lines must not show (a WiFi password inside a frame).
struct Redaction {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Writes `data` to the device's write characteristic in chunks, all chunks of one buffer before
// any chunk of another buffer to the same peripheral. Every failure is logged; it is also
// returned, with the text of the log line's cause.
asio::awaitable<Status> write_value(std::string peripheral_id, Bytes data, bool without_response,
                                    std::optional<Redaction> redaction = std::nullopt);

// ---- requests to the device's BLE module (requests.cpp) ----

enum class BleRequest : std::uint8_t { GetDeviceInfo, GetWifiConfig, GetWifiStatus };
struct WifiSettings {
    bool enable = false;
    std::uint8_t security = 0;
    std::string ssid;
    std::string password;
};
// Takes a message id, sends the request and yields the id; fails with "Failed to send BLE
// command: <cause>" when nothing could be written.
asio::awaitable<Result<std::uint32_t>> send_ble_request(std::string id, BleRequest request);
asio::awaitable<Result<std::uint32_t>> set_ble_device_info(std::string id, std::string model,
                                                           std::string sn);
asio::awaitable<Result<std::uint32_t>> set_wifi_config(std::string id, WifiSettings settings);

// Forgets the stored adapter and stops the listener and every notification task (tests).
void reset_for_testing();

}  // namespace orvia::ble
