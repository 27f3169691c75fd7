// The BlueZ backend's translations: BlueZ's property values into records, its characteristic
// flags into property bits, and its error replies into the central layer's errors.
#if defined(ORVIA_BLUEZ)

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/bluez/bluez_bus.hpp"
#include "ble/bluez/bluez_central.hpp"
#include "ble/bluez/errors.hpp"
#include "ble/bluez/objects.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace orvia::ble;
using namespace orvia::ble::bluez;

TEST(BleBluez, FlagsBecomePropertyBits) {
    struct Case {
        std::vector<std::string> flags;
        std::uint8_t bits;
    };
    // Each expected value is the OR of one bit per known flag. "read", "notify" and "indicate"
    // give 0x02 | 0x10 | 0x20 = 0x32; "broadcast", "authenticated-signed-writes" and
    // "extended-properties" give 0x01 | 0x40 | 0x80 = 0xc1. No flags at all gives zero.
    const Case cases[] = {
        {{}, 0x00},
        {{"read"}, 0x02},
        {{"write-without-response", "write"}, 0x0c},
        {{"notify"}, 0x10},
        {{"read", "notify", "indicate"}, 0x32},
        {{"broadcast", "authenticated-signed-writes", "extended-properties"}, 0xc1},
        // Server-side security flags carry no property bit of their own.
        {{"encrypt-read", "secure-write", "reliable-write"}, 0x00},
    };
    // The failure message carries only the number of flags; rows of equal length are told apart by
    // the bits they expect.
    for (const auto& c : cases) EXPECT_EQ(properties_from_flags(c.flags), c.bits) << c.flags.size();
}

TEST(BleBluez, AddressesParseInEitherCaseAndRefuseOtherShapes) {
    // The input mixes cases on purpose: parsing takes both, and `to_string` writes upper case
    // whatever came in.
    const auto address = parse_address("c0:ff:EE:12:34:56");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->to_string(), "C0:FF:EE:12:34:56");
    // One bad shape each: empty, one octet short, wrong separator, a digit that is not
    // hexadecimal, one digit too many. The last one shows that trailing characters are refused,
    // not cut off.
    for (const char* bad : {"", "C0:FF:EE:12:34", "C0-FF-EE-12-34-56", "C0:FF:EE:12:34:5G", "C0:FF:EE:12:34:567"}) {
        EXPECT_FALSE(parse_address(bad)) << bad;
    }
}

TEST(BleBluez, DevicePropertiesFoldIntoTheRecord) {
    DeviceRecord device;
    // The variants hold the exact types the translation expects, such as a signed 16-bit RSSI.
    // Manufacturer data is nested: each company number maps to a further variant that holds the
    // bytes.
    PropertyMap first{
        {"Adapter", sdbus::Variant(sdbus::ObjectPath("/org/bluez/hci0"))},
        {"Address", sdbus::Variant(std::string("C0:FF:EE:12:34:56"))},
        {"Name", sdbus::Variant(std::string("Reridi [EEG-23456]"))},
        {"RSSI", sdbus::Variant(std::int16_t{-60})},
        {"UUIDs", sdbus::Variant(std::vector<std::string>{"0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "not a uuid"})},
        {"ManufacturerData",
         sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{{0x4C56, sdbus::Variant(Bytes{0x5a, 0x01})}})},
    };
    update(device, first);
    EXPECT_EQ(device.adapter, "/org/bluez/hci0");
    EXPECT_EQ(device.address->to_string(), "C0:FF:EE:12:34:56");
    EXPECT_EQ(device.advertised.address.to_string(), "C0:FF:EE:12:34:56");
    EXPECT_EQ(device.advertised.local_name, "Reridi [EEG-23456]");
    EXPECT_EQ(device.advertised.rssi, -60);
    // Two UUID strings went in and one came out: an entry that does not parse is dropped alone,
    // without losing its neighbours or the rest of the update.
    ASSERT_EQ(device.advertised.services.size(), 1u);
    EXPECT_EQ(device.advertised.services[0].to_string(), "0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
    EXPECT_EQ(device.advertised.manufacturer_data.at(0x4C56), (Bytes{0x5a, 0x01}));

    // A change names only what changed; a value of an unexpected type is ignored.
    update(device, PropertyMap{{"Connected", sdbus::Variant(true)}, {"RSSI", sdbus::Variant(std::string("loud"))}});
    EXPECT_TRUE(device.connected);
    EXPECT_EQ(device.advertised.rssi, -60);
    // The second map has no "Name", so the earlier one must survive: `update` merges into the
    // record and does not rebuild it.
    EXPECT_EQ(device.advertised.local_name, "Reridi [EEG-23456]");
}

TEST(BleBluez, GattErrorsThatMeanNotPairedCarryAnInsufficientSecurityCode) {
    struct Case {
        const char* name;
        const char* message;
        std::uint32_t code;
        const char* text;
    };
    // Where BlueZ quotes an ATT error, its number becomes the low byte of the code: "0x05" gives
    // 0x80650005. "Not paired" quotes none and is reported as 0x0F. 0x0e keeps its number but gets
    // the general text "ATT error". An empty message leaves the name alone, without a colon, and
    // the unreadable "0xzz" falls back to 0x80004005.
    const Case cases[] = {
        {"org.bluez.Error.NotPermitted", "Not paired", 0x8065000F,
         "Insufficient Encryption (org.bluez.Error.NotPermitted: Not paired)"},
        {"org.bluez.Error.NotPermitted", "Insufficient authentication", 0x8065000F,
         "Insufficient Encryption (org.bluez.Error.NotPermitted: Insufficient authentication)"},
        {"org.bluez.Error.NotAuthorized", "Operation Not Authorized", 0x80650008,
         "Insufficient Authorization (org.bluez.Error.NotAuthorized: Operation Not Authorized)"},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x05", 0x80650005,
         "Insufficient Authentication (org.bluez.Error.Failed: Operation failed with ATT error: 0x05)"},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0f", 0x8065000F,
         "Insufficient Encryption (org.bluez.Error.Failed: Operation failed with ATT error: 0x0f)"},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e", 0x8065000E,
         "ATT error (org.bluez.Error.Failed: Operation failed with ATT error: 0x0e)"},
        // Refusals that pairing does not lift keep BlueZ's words and a system error code.
        {"org.bluez.Error.NotPermitted", "Read not permitted", 0x80070005,
         "org.bluez.Error.NotPermitted: Read not permitted"},
        {"org.bluez.Error.NotConnected", "Not connected", 0x8007048F, "org.bluez.Error.NotConnected: Not connected"},
        {"org.bluez.Error.InProgress", "In Progress", 0x800700AA, "org.bluez.Error.InProgress: In Progress"},
        {"org.freedesktop.DBus.Error.NoReply", "", 0x800705B4, "org.freedesktop.DBus.Error.NoReply"},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0xzz", 0x80004005,
         "org.bluez.Error.Failed: Operation failed with ATT error: 0xzz"},
    };
    for (const auto& c : cases) {
        // Both name and message go in, because the name alone does not decide: `NotPermitted`
        // yields 0x8065000F or 0x80070005 depending on its words.
        const auto error = platform_error(DbusError{c.name, c.message});
        EXPECT_EQ(error.code, c.code) << c.name << " " << c.message;
        EXPECT_EQ(error.message, c.text);
        EXPECT_FALSE(error.at_start);
    }
}

// BlueZ keeps one notify session per client: its refusals of a second start and of a stop
// without one say that the session is as asked; every other failure stays what it was.
TEST(BleBluez, NotifySessionReplies) {
    struct Case {
        // Which request was refused: true for a start, false for a stop. The same reply can mean
        // different things for the two.
        bool start;
        const char* name;
        const char* message;
        // Either one of the two session codes or the ordinary code of a failure that has nothing
        // to do with the session.
        std::uint32_t code;
    };
    // Several replies appear with both values of `start`. "In Progress" answers a start with
    // `kAlreadyNotifying`, but a stop with 0x800700AA, the code `platform_error` gives it in the
    // test above.
    const Case cases[] = {
        {true, "org.bluez.Error.Failed", "Already notifying", PlatformError::kAlreadyNotifying},
        {true, "org.bluez.Error.InProgress", "In Progress", PlatformError::kAlreadyNotifying},
        {false, "org.bluez.Error.Failed", "Not notifying", PlatformError::kNotNotifying},
        {false, "org.bluez.Error.Failed", "No notify session started", PlatformError::kNotNotifying},
        // A stop's answer to a start, and the other way round, mean nothing of the kind.
        {false, "org.bluez.Error.Failed", "Already notifying", 0x80004005},
        {true, "org.bluez.Error.Failed", "Not notifying", 0x80004005},
        {false, "org.bluez.Error.InProgress", "In Progress", 0x800700AA},
        {true, "org.bluez.Error.NotPermitted", "Not paired", 0x8065000F},
        {true, "org.bluez.Error.NotPermitted", "Notify acquired", 0x80070005},
    };
    for (const auto& c : cases) {
        const auto error = notify_error(DbusError{c.name, c.message}, c.start);
        EXPECT_EQ(error.code, c.code) << c.name << ": " << c.message << (c.start ? " (start)" : " (stop)");
        // A search and not an equality, since a text may be wrapped: "Not paired" comes out of
        // `platform_error` as "Insufficient Encryption (...)" around BlueZ's own words.
        EXPECT_NE(error.message.find(std::string(c.name) + ": " + c.message), std::string::npos);  // BlueZ's words kept
    }
}

TEST(BleBluez, BatteryPercentageIsAByte) {
    // The variant's type must match, not just its value: 87 as a byte is accepted, while the same
    // 87 as a 32-bit number gives nothing, just like a map without the key.
    EXPECT_EQ(battery_percentage({{"Percentage", sdbus::Variant(std::uint8_t{87})}}), 87);
    EXPECT_EQ(battery_percentage({{"Percentage", sdbus::Variant(std::uint32_t{87})}}), std::nullopt);
    EXPECT_EQ(battery_percentage({{"Source", sdbus::Variant(std::string("GATT"))}}), std::nullopt);
}

TEST(BleBluez, ConnectionErrorsMapToTheirKinds) {
    using Kind = BleError::Kind;
    struct Case {
        const char* name;
        Kind kind;
    };
    // The error name alone picks the kind here, as every row is sent with the same message. A name
    // without a kind of its own, such as `Failed`, becomes `Other`.
    const Case cases[] = {
        {"org.bluez.Error.NotConnected", Kind::NotConnected},
        {"org.freedesktop.DBus.Error.UnknownObject", Kind::DeviceNotFound},
        {"org.freedesktop.DBus.Error.ServiceUnknown", Kind::NoAdapterAvailable},
        {"org.freedesktop.DBus.Error.AccessDenied", Kind::PermissionDenied},
        {"org.freedesktop.DBus.Error.NoReply", Kind::TimedOut},
        {"org.bluez.Error.NotSupported", Kind::NotSupported},
        {"org.bluez.Error.Failed", Kind::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ble_error(DbusError{c.name, "why"}, std::chrono::seconds(30)).kind, c.kind) << c.name;
    }
    // A D-Bus error does not say how long the caller waited, so the limit is passed in and must
    // come back in the time-out error.
    EXPECT_EQ(ble_error(DbusError{"org.freedesktop.DBus.Error.NoReply", ""}, std::chrono::seconds(30)).duration,
              std::chrono::seconds(30));
    // An error of kind `Other` keeps name and message in its text, so the reason BlueZ gave is not
    // lost.
    EXPECT_EQ(ble_error(DbusError{"org.bluez.Error.Failed", "le-connection-abort-by-local"}, {}).to_string(),
              "org.bluez.Error.Failed: le-connection-abort-by-local");
}

TEST(BleBluez, PairReplies) {
    struct Case {
        const char* name;
        // Empty when the reply is not an outcome of pairing, so that no status may be made up for
        // it.
        std::optional<std::int32_t> status;
    };
    const Case cases[] = {
        {"org.bluez.Error.AlreadyExists", 3},
        {"org.bluez.Error.AuthenticationFailed", 9},
        {"org.bluez.Error.AuthenticationCanceled", 14},
        {"org.bluez.Error.AuthenticationRejected", 8},
        {"org.bluez.Error.AuthenticationTimeout", 7},
        {"org.bluez.Error.ConnectionAttemptFailed", 19},
        {"org.bluez.Error.InProgress", 15},
        // The request never reached BlueZ's pairing: no status, a platform error instead.
        {"org.freedesktop.DBus.Error.UnknownObject", std::nullopt},
        {"org.freedesktop.DBus.Error.NoReply", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto status = pairing_status(DbusError{c.name, ""});
        // Has to stop the test on a mismatch: below, `*c.status` is read on the strength of
        // `status` being set, which holds only once both are known to agree.
        ASSERT_EQ(status.has_value(), c.status.has_value()) << c.name;
        if (status) {
            EXPECT_EQ(status->value, *c.status) << c.name;
        }
    }
    // BlueZ answers a repeated pairing with an error, yet the device is paired, so the status
    // counts as a success.
    EXPECT_TRUE(pairing_status(DbusError{"org.bluez.Error.AlreadyExists", ""})->succeeded());
}

// A private message bus, made the system bus of this process for the test's length.
class BleBluezBus : public ::testing::Test {
  protected:
    // Members are filled in as each step succeeds. GoogleTest calls `TearDown` even after a failed
    // or skipped set-up, and there an empty `dir_` or a zero `daemon_pid_` tells that the
    // directory or the daemon never came to be.
    void SetUp() override {
        // A writable array, because `mkdtemp` replaces the X's in place with the name it chose.
        char dir[] = "/tmp/orvia_bus_XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        const std::string socket = dir_ + "/bus";
        const std::string config = dir_ + "/bus.conf";
        FILE* file = std::fopen(config.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // The daemon listens on one socket inside the private directory, and its policy lets any
        // client own any name and send to any other. No service directory is given, so the bus
        // cannot start services by itself.
        std::fprintf(file,
                     "<busconfig><type>system</type><keep_umask/><listen>unix:path=%s</listen>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                     socket.c_str());
        std::fclose(file);
        // With `--fork` the daemon outlives the shell that `popen` starts and is no child of this
        // process. The pid it prints to descriptor 1 is therefore the only handle for ending it
        // later.
        const std::string command = "dbus-daemon --fork --print-pid=1 --config-file=" + config + " 2>/dev/null";
        FILE* out = ::popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        char pid[32] = {};
        // Without the program the shell prints nothing to the pipe and `fgets` returns null; the
        // tests are then skipped, not failed.
        const bool started = std::fgets(pid, sizeof pid, out) != nullptr;
        ::pclose(out);
        if (!started) GTEST_SKIP() << "dbus-daemon cannot start";
        daemon_pid_ = std::atoi(pid);
        const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (old) saved_ = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    }
    void TearDown() override {
        // The check matters: `kill` with pid 0 would signal this process's whole group.
        if (daemon_pid_ > 0) ::kill(daemon_pid_, SIGTERM);
        std::error_code ignored;  // the daemon may still be removing its socket
        // The overload with an error code does not throw, so a leftover file cannot fail a test
        // that has passed.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
        if (saved_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }

    std::string dir_;
    // Zero until the daemon has reported its pid.
    int daemon_pid_ = 0;
    std::optional<std::string> saved_;
};

using orvia::runtime::block_on;

TEST_F(BleBluezBus, CallsRunOnTheBusThreadAndRepliesResumeTheCaller) {
    auto loop = BusLoop::open();
    ASSERT_TRUE(loop) << loop.error().message;
    auto& bus = **loop;
    EXPECT_FALSE(bus.on_bus_thread());
    // The job may capture locals by reference because `block_on` returns only after the job has
    // delivered its result.
    auto on_bus = block_on(bus.run([&](sdbus::IConnection& connection) {
        return bus.on_bus_thread() && !connection.getUniqueName().empty();
    }));
    ASSERT_TRUE(on_bus);
    // Two layers: the assertion above checked that the job ran, this one checks what it returned.
    EXPECT_TRUE(*on_bus);

    auto names = block_on(bus.call<std::vector<std::string>>("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                             "org.freedesktop.DBus", "ListNames",
                                                             std::chrono::seconds(5)));
    ASSERT_TRUE(names) << names.error().message;
    // Reply values arrive as a tuple, one element per type named in the call, hence `std::get<0>`.
    EXPECT_NE(std::find(std::get<0>(*names).begin(), std::get<0>(*names).end(), "org.freedesktop.DBus"),
              std::get<0>(*names).end());

    // Many callers at once, from the run time's workers: every reply reaches its own caller.
    std::vector<orvia::runtime::JoinHandle<bool>> calls;
    for (int i = 0; i < 32; ++i) {
        // The bus and the name are parameters, not captures: the lambda is a temporary that is
        // gone after this statement, while the coroutine keeps its parameters in its own frame. As
        // captures they would dangle once the task resumes.
        calls.push_back(orvia::runtime::spawn_with_handle([](BusLoop& bus, std::string name) -> asio::awaitable<bool> {
            auto owner = co_await bus.call<std::string>("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetNameOwner",
                                                        std::chrono::seconds(5), name);
            // The bus itself owns this name and is reported as its own owner. A failed call counts
            // as false without its value being read.
            co_return owner && std::get<0>(*owner) == "org.freedesktop.DBus";
        }(bus, "org.freedesktop.DBus")));
    }
    // Every task is joined before `loop` leaves scope, since each holds a plain reference to the
    // bus.
    for (auto& call : calls) EXPECT_TRUE(*block_on(call.join()));
}

TEST_F(BleBluezBus, ErrorRepliesCarryTheirName) {
    auto loop = BusLoop::open();
    ASSERT_TRUE(loop);
    // Nobody owns "org.bluez" on the private bus, so the daemon itself answers with the error. The
    // empty type list means that no reply values are expected.
    auto reply = block_on((*loop)->call<>("org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1", "StartDiscovery",
                                          std::chrono::seconds(5)));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().name, "org.freedesktop.DBus.Error.ServiceUnknown");
    // An exception thrown inside a job comes back to the caller as an error result and does not
    // unwind the bus thread.
    auto thrown = block_on((*loop)->run([](sdbus::IConnection&) -> int {
        throw sdbus::Error("org.bluez.Error.Failed", "why");
    }));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "why");
}

TEST_F(BleBluezBus, WithoutBluezThereIsNoAdapter) {
    // `BusLoop::open` succeeds on this same bus; `BluezBus::open` also needs BlueZ to be present
    // and passes on the daemon's error name when it is not.
    auto bus = block_on(BluezBus::open());
    ASSERT_FALSE(bus);
    EXPECT_EQ(bus.error().name, "org.freedesktop.DBus.Error.ServiceUnknown");
    // The central turns the missing service into an empty list, so callers see "no adapters" and
    // not a failure.
    auto adapters = block_on(make_central()->adapters());
    ASSERT_TRUE(adapters);
    EXPECT_TRUE(adapters->empty());
}

TEST_F(BleBluezBus, TheLoopMayBeDroppedFromItsOwnThread) {
    auto loop = BusLoop::open();
    ASSERT_TRUE(loop);
    // The loop sits behind a shared pointer so that the job can own it and destroy it from inside.
    auto holder = std::make_shared<std::unique_ptr<BusLoop>>(std::move(*loop));
    auto& bus = **holder;
    auto [tx, rx] = orvia::runtime::oneshot::channel<bool>();
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    bus.post([holder, sender](sdbus::IConnection&) mutable {
        // Read before the reset, after which `*holder` is null.
        const bool on_bus = (*holder)->on_bus_thread();
        holder->reset();  // the thread ends on its own once this job returns
        (void)sender->send(on_bus);
    });
    // Gives up the test's share; from here on `bus` must not be used, as the job may already have
    // destroyed the loop.
    holder.reset();
    // The job sends only after the reset has returned, so a received value also proves that
    // destroying the loop on its own thread did not block on that thread.
    auto got = block_on(rx.recv());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
}


// A system bus that accepts connections and never says a word: the handshake of each waits
// until sd-bus gives up on it.
class SilentBus {
  public:
    // A constructor cannot use the fatal assertions, so a failure at any step leaves `listener_`
    // at -1 and the test asks `ready()`.
    SilentBus() {
        char dir[] = "/tmp/orvia_silent_XXXXXX";
        if (::mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        path_ = dir_ + "/bus";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        // The backlog lets the kernel complete a client's connect before anyone accepts it; that
        // waiting connection is what `knocking` sees.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0) {
            ::close(listener_);
            listener_ = -1;
        }
    }
    ~SilentBus() {
        // Peers are let go first, so that no handshake goes on waiting for this bus.
        hang_up();
        if (listener_ >= 0) ::close(listener_);
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    bool ready() const { return listener_ >= 0; }
    std::string address() const { return "unix:path=" + path_; }

    // Waits for the next connection and keeps it open without answering.
    void accept_one() {
        // Blocks until a client connects, which makes it the test's way to wait for an open to
        // have begun.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        accepted_.push_back(fd);
    }
    // Whether a connection waits to be accepted now.
    bool knocking() const {
        pollfd poll_fd{listener_, POLLIN, 0};
        // A listening socket polls readable while a connection is pending; the zero time-out makes
        // this a look, not a wait.
        return ::poll(&poll_fd, 1, 0) > 0;
    }
    // Closes every accepted connection: their handshakes fail at once.
    void hang_up() {
        for (int fd : accepted_) ::close(fd);
        // Forgets the closed descriptors, so that the destructor's own `hang_up` does not close
        // numbers that may have been reused since.
        accepted_.clear();
    }

  private:
    std::string dir_;
    std::string path_;
    int listener_ = -1;
    std::vector<int> accepted_;
};

TEST(BleBluezSilentBus, AnOpenThatHangsHoldsNoWorkerAndRunsOnceForAllCallers) {
    SilentBus bus;
    ASSERT_TRUE(bus.ready());
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied, because the pointer from `getenv` may become invalid with the `setenv` below. An
    // empty optional means the variable was not set, which differs from set to nothing.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

    // One worker, as the process's run times have.
    auto runtime = orvia::runtime::Runtime::create({.workers = 1});
    // Every call below goes through this one central, so that its callers can share an open.
    auto central = make_central();
    auto first = runtime->spawn_with_handle(central->adapters());
    // Returning from here proves that the first open has connected, so the second caller is
    // spawned while that open is under way.
    bus.accept_one();  // the open now sits in the handshake
    auto second = runtime->spawn_with_handle(central->adapters());

    // The worker is free: another task runs to its end while the handshake hangs. (The bound
    // only turns a held worker into a failure instead of a wait for sd-bus's own time-out.)
    auto probe = runtime->spawn_with_handle([]() -> asio::awaitable<int> { co_return 7; }());
    auto probed = probe.wait_for(std::chrono::seconds(30));
    // Ends the handshake before the assertion leaves the test, so that a held worker is released.
    if (!probed) bus.hang_up();
    ASSERT_TRUE(probed) << "the worker is held by the bus handshake";
    EXPECT_EQ(**probed, 7);

    // Cancelled callers leave at once, the open goes on; the second caller started no open.
    first.abort();
    second.abort();
    // Both waits end while the handshake still hangs, and once they have, neither caller can start
    // another open. Only then does the look at the listener below say something.
    EXPECT_TRUE(first.wait().error().is_cancelled());
    EXPECT_TRUE(second.wait().error().is_cancelled());
    EXPECT_FALSE(bus.knocking());

    // A later call waits for the same open; once it fails, the call after it opens anew.
    auto third = runtime->spawn_with_handle(central->adapters());
    EXPECT_FALSE(bus.knocking());
    bus.hang_up();
    auto listed = third.wait();
    // The outer result tells that the task ran to its end, the inner one that the call succeeded:
    // a failed open is reported as no adapters, just as a bus without BlueZ is.
    ASSERT_TRUE(listed);
    ASSERT_TRUE(*listed);
    EXPECT_TRUE((*listed)->empty());
    auto fourth = runtime->spawn_with_handle(central->adapters());
    // Returns only if the fourth call connects again; had the central kept the failed open, no
    // connection would come.
    bus.accept_one();
    bus.hang_up();
    auto relisted = fourth.wait();
    ASSERT_TRUE(relisted);
    // `ok()` comes first, since the list may be read only when the call succeeded.
    EXPECT_TRUE(relisted->ok() && (*relisted)->empty());

    if (saved) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

}  // namespace

#endif
