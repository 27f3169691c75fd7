// The update of the BLE module against the in-process fake central and its scripted BLE module.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ble/address.hpp"
#include "ble/fake/fake_central.hpp"
#include "ble/fake/headset.hpp"
#include "ble/lib.hpp"
#include "ble/platform/backend.hpp"
#include "dfu/ble_dfu.hpp"
#include "dfu/dfu_manager.hpp"
#include "dfu/ota_exchange.hpp"
#include "runtime/runtime.hpp"
#include "support/ble_ota_device.hpp"

namespace orvia {
namespace {

using testing::BleOtaDevice;
using namespace std::chrono_literals;
using ByteVec = std::vector<std::uint8_t>;

// Generous bound for waits that must end, for a loaded machine.
constexpr auto kMustEnd = 300s;

// Polls every millisecond until the predicate holds. The predicate runs before the clock is looked
// at, so a condition already met gives true even with a limit of zero. Running out of time gives
// false and no test failure, so callers assert on the result or keep it.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kMustEnd) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Gives each test a fresh fake central with one adapter and a directory for image files. SetUp
// depends on its order: the global BLE state is reset first, the fake is installed and given its
// adapter next, and init_adapter runs last so that it finds the fake.
class DfuBle : public ::testing::Test {
  protected:
    void SetUp() override {
        ble::reset_for_testing();
        central_ = std::make_shared<ble::fake::FakeCentral>();
        ble::platform::install_central(central_);
        adapter_ = central_->add_adapter({});
        directory_ = std::filesystem::temp_directory_path() /
                     ("dfu_ble_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
        ASSERT_TRUE(runtime::block_on(ble::init_adapter()).ok());
        // A successful init_adapter is not taken as proof that the event stream is open, so the
        // stream count is polled. A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(wait_until([&] { return adapter_->open_event_streams() == 1; }));
    }
    void TearDown() override {
        ble::reset_for_testing();
        ble::platform::install_central(nullptr);
        // The timeout is process-wide and some tests shorten it to 200 or 300 ms; left like that,
        // it could cut short the updates of later tests.
        dfu::set_dfu_inactivity_timeout(30s);
        std::filesystem::remove_all(directory_);
    }

    std::shared_ptr<ble::fake::FakePeripheral> connected_headset(const std::string& id) {
        auto peripheral = adapter_->add_peripheral(ble::fake::headset(ble::parse_bd_addr(id).value()));
        // EXPECT and not ASSERT, because the fatal form returns without a value and this method
        // must return the peripheral. A failed connection is reported and the test goes on.
        EXPECT_TRUE(runtime::block_on(ble::connect_ble(id)).ok());
        return peripheral;
    }

    // The seed fixes both the bytes and the file name, so two images in one test need different
    // seeds, or the second overwrites the first. The stream is a temporary that closes at the end
    // of its statement, so the file is complete before its path is handed out.
    std::pair<std::string, ByteVec> image_file(std::size_t size, unsigned seed) {
        std::mt19937 generator(seed);
        ByteVec bytes(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
        const auto path = (directory_ / ("image" + std::to_string(seed) + ".ota")).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        return {path, bytes};
    }

    // Blocks the calling thread until the update has ended. Tests that run two updates side by
    // side or abort one spawn run_ble_dfu and keep its handle.
    Status update(const std::string& id, const std::string& path) {
        return runtime::awaitable_runtime()->block_on(dfu::run_ble_dfu(id, path));
    }

    std::shared_ptr<ble::fake::FakeCentral> central_;
    std::shared_ptr<ble::fake::FakeAdapter> adapter_;
    std::filesystem::path directory_;
};

TEST_F(DfuBle, ImageArrivesByteForByteInTwentyByteWrites) {
    auto peripheral = connected_headset("C0:FF:EE:12:34:56");
    BleOtaDevice device(adapter_, peripheral);
    const auto [path, image] = image_file(5000, 1);
    // A BLE request sent while the update runs goes out whole, between the update's messages.
    std::atomic<bool> done{false};
    std::thread requests([&] {
        while (!done) {
            (void)runtime::block_on(ble::send_ble_request("C0:FF:EE:12:34:56", ble::BleRequest::GetDeviceInfo));
            std::this_thread::sleep_for(2ms);
        }
    });
    const Status status = update("C0:FF:EE:12:34:56", path);
    done = true;
    // The flag and the join come before the first ASSERT: a failed one returns from the test, and
    // destroying a std::thread that is still joinable terminates the process.
    requests.join();
    ASSERT_TRUE(status.ok()) << status.error().message;
    const auto seen = device.seen();
    EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
    EXPECT_EQ(seen.image, image);
    EXPECT_EQ(seen.md5, dfu::md5_hex_of(image));
    EXPECT_EQ(seen.sha256, dfu::sha256_hex_of(image));
    EXPECT_EQ(seen.reboots, 1u);
    for (std::size_t size : seen.write_sizes) EXPECT_LE(size, 20u);
    // The update alone accounts for 30 frames: one configuration, 5179 / 180 = 28 data frames, the
    // last with 140 bytes, and one reboot command.
    EXPECT_GT(seen.frames, 1 + (5000 + 179) / 180 + 1);  // the requests' frames decoded too
}

TEST_F(DfuBle, TwoUpdatesAtOnceEachHearTheirOwnDevice) {
    auto first = connected_headset("C0:FF:EE:00:00:01");
    auto second = connected_headset("C0:FF:EE:00:00:02");
    BleOtaDevice device1(adapter_, first);
    BleOtaDevice device2(adapter_, second);
    // Sizes and seeds differ, so a chunk or an answer that reached the wrong update would show up
    // as a wrong image.
    const auto [path1, image1] = image_file(3000, 2);
    const auto [path2, image2] = image_file(4000, 3);
    auto one = runtime::awaitable_runtime()->spawn_with_handle(dfu::run_ble_dfu("C0:FF:EE:00:00:01", path1));
    auto two = runtime::awaitable_runtime()->spawn_with_handle(dfu::run_ble_dfu("C0:FF:EE:00:00:02", path2));
    const auto result1 = one.wait();
    const auto result2 = two.wait();
    // The outer result tells whether the task ran to its end, the inner one is the update's own
    // Status; both have to be good.
    ASSERT_TRUE(result1.ok() && result1.value().ok());
    ASSERT_TRUE(result2.ok() && result2.value().ok());
    EXPECT_EQ(device1.seen().image, image1);
    EXPECT_EQ(device2.seen().image, image2);
}

TEST_F(DfuBle, ASecondUpdateOfAModuleIsRefusedWhileOneRuns) {
    auto peripheral = connected_headset("C0:FF:EE:12:34:56");
    BleOtaDevice device(adapter_, peripheral);
    const auto [path, image] = image_file(60000, 7);
    auto first = runtime::awaitable_runtime()->spawn_with_handle(
        dfu::run_ble_dfu("C0:FF:EE:12:34:56", path));
    // Having 1000 of the 60000 bytes proves that the first update is under way with most of its
    // transfer still ahead. A small image might be finished before the second call is made.
    ASSERT_TRUE(wait_until([&] { return device.seen().image.size() >= 1000; }));
    const Status second = update("c0:ff:ee:12:34:56", path);  // the same device, spelled otherwise
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message,
              "BLE DFU failed: An update is already running on C0:FF:EE:12:34:56");
    const auto result = first.wait();
    ASSERT_TRUE(result.ok() && result.value().ok());
    EXPECT_EQ(device.seen().image, image);
    // The device keeps counting over its lifetime, so one reboot here and two after the next
    // update show that the refused call caused none.
    EXPECT_EQ(device.seen().reboots, 1u);
    // Once it has ended, the next one is taken.
    const Status next = update("C0:FF:EE:12:34:56", path);
    EXPECT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(device.seen().reboots, 2u);
}

TEST_F(DfuBle, AnUnreachableModuleIsRefusedAtOnce) {
    const auto [path, image] = image_file(2000, 8);
    adapter_->add_peripheral(ble::fake::headset(ble::parse_bd_addr("C0:FF:EE:00:00:07").value()));
    const struct {
        const char* id;
        const char* text;
    } cases[] = {
        {"C0:FF:EE:00:00:07", "BLE DFU failed: Not connected"},     // seen, never connected
        {"C0:FF:EE:00:00:08", "BLE DFU failed: Device not found"},  // never seen
    };
    for (const auto& c : cases) {
        const Status refused = update(c.id, path);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, c.text);
    }
    // Comes last because the reset removes the adapter that the cases above need. The fixture's
    // own pointer keeps the fake alive, so its writes can still be read to show that no refusal
    // sent anything.
    ble::reset_for_testing();  // no adapter any more
    const Status refused = update("C0:FF:EE:00:00:07", path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "BLE DFU failed: No central adapter available.");
    EXPECT_TRUE(adapter_->writes().empty());
}

TEST_F(DfuBle, CancelledUpdateStillCompletesOnTheDevice) {
    auto peripheral = connected_headset("C0:FF:EE:12:34:56");
    BleOtaDevice device(adapter_, peripheral);
    std::atomic<dfu::DfuState> last{dfu::DfuState::Idle};
    dfu::DFU_STATE_CALLBACK().set([&](dfu::DfuState state) { last = state; });
    const auto [path, image] = image_file(60000, 5);
    auto update = runtime::awaitable_runtime()->spawn_with_handle(
        dfu::run_ble_dfu("C0:FF:EE:12:34:56", path));
    ASSERT_TRUE(wait_until([&] { return device.seen().image.size() >= 1000; }));
    update.abort();  // the caller gives up halfway
    // The aborted task makes the handle report a failure even though the device will get its
    // image, so the outcome is read from the state callback instead.
    EXPECT_FALSE(update.wait().ok());
    // The exchange's tasks go on: the device pulls the rest and is told to reboot.
    const bool completed = wait_until([&] { return last == dfu::DfuState::Success; });
    // Cleared ahead of the assertion, which could return from the test while the slot still holds
    // a reference to `last`.
    dfu::DFU_STATE_CALLBACK().clear();
    ASSERT_TRUE(completed) << "the update stopped with the cancelled call";
    const auto seen = device.seen();
    EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
    EXPECT_EQ(seen.image, image);
    EXPECT_EQ(seen.reboots, 1u);
}

TEST_F(DfuBle, AModuleThatRebootsEndsTheUpdateWithoutAnError) {
    using After = BleOtaDevice::AfterRebooting;
    const struct {
        const char* name;
        const char* id;  // a headset of its own for each case
        After after;
        // Where the link is to break, if at all: 360 is two 180-byte chunks into the 2000-byte
        // image.
        std::optional<std::uint32_t> drop_at;
        dfu::DfuState last;
    } cases[] = {
        {"rebooted", "C0:FF:EE:00:01:01", After::Rebooted, std::nullopt, dfu::DfuState::Success},
        {"rebooting, then the link drops", "C0:FF:EE:00:01:02", After::DropLink, std::nullopt,
         dfu::DfuState::Rebooting},
        {"rebooting, then silence", "C0:FF:EE:00:01:03", After::Silence, std::nullopt,
         dfu::DfuState::Rebooting},
        {"the link drops during the transfer", "C0:FF:EE:00:01:04", After::Rebooted, 360,
         dfu::DfuState::Error},
    };
    dfu::set_dfu_inactivity_timeout(300ms);  // a module that is gone says nothing more
    const auto [path, image] = image_file(2000, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<dfu::DfuState> states;
        // Registered and cleared once per case, since the callable refers to this iteration's
        // mutex and vector.
        dfu::DFU_STATE_CALLBACK().set([&](dfu::DfuState state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
        });
        auto peripheral = connected_headset(c.id);
        BleOtaDevice device(adapter_, peripheral);
        device.after_rebooting = c.after;
        device.drop_at = c.drop_at;
        const Status status = update(c.id, path);
        dfu::DFU_STATE_CALLBACK().clear();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), c.last);
        // Ending in Rebooting counts as a success, because the image was delivered and a
        // restarting module may not report back. The error text is matched up to the part that
        // both failure messages share.
        if (c.last == dfu::DfuState::Error) {
            ASSERT_FALSE(status.ok());
            EXPECT_NE(status.error().message.find("BLE DFU failed: DFU 流程"), std::string::npos);
        } else {
            EXPECT_TRUE(status.ok()) << status.error().message;
            EXPECT_EQ(device.seen().image, image);
        }
    }
}

TEST_F(DfuBle, EndsWithTheTextsOfItsFailures) {
    auto peripheral = connected_headset("C0:FF:EE:12:34:56");
    BleOtaDevice device(adapter_, peripheral);
    device.abort_at = 360;
    const auto [path, image] = image_file(2000, 4);
    const Status aborted = update("C0:FF:EE:12:34:56", path);
    ASSERT_FALSE(aborted.ok());
    EXPECT_TRUE(aborted.error().message == "BLE DFU failed: DFU 流程错误，状态: Error" ||
                aborted.error().message == "BLE DFU failed: DFU 流程未完成，状态: Error")
        << aborted.error().message;

    const auto missing = update("C0:FF:EE:12:34:56", (directory_ / "absent.ota").string());
    ASSERT_FALSE(missing.ok());
    // rfind limited to position 0 tests for a prefix, as the rest depends on the reason for the
    // failed open. A load failure has a prefix of its own and not "BLE DFU failed".
    EXPECT_EQ(missing.error().message.rfind("Failed to load OTA file: Failed to open file: ", 0), 0u);

    // A device that never answers: the inactivity time-out ends the update.
    dfu::set_dfu_inactivity_timeout(200ms);
    // Connected but given no BleOtaDevice, so nothing answers the configuration.
    auto silent = connected_headset("C0:FF:EE:00:00:09");
    const Status unanswered = update("C0:FF:EE:00:00:09", path);
    ASSERT_FALSE(unanswered.ok());
    EXPECT_NE(unanswered.error().message.find("Error"), std::string::npos);
}

}  // namespace
}  // namespace orvia
