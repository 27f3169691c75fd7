// Test hooks of discovery: put a scripted daemon in place of the network one, write its events,
// make its requests fail, and read what the scans asked of it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "python/bind.hpp"
#include "python/registry.hpp"
#include "support/mdns_scripted_daemon.hpp"

#include "hook.hpp"

namespace orvia::python {
namespace {

namespace mdns = net::mdns;

// The pointer object is allocated once and never deleted, so no static destructor releases the
// daemon at process exit. It is empty until `mdns_script_install` runs, and again after
// `mdns_use_network`.
std::shared_ptr<testing::ScriptedDaemon>& scripted() {
    static auto* daemon = new std::shared_ptr<testing::ScriptedDaemon>;
    return *daemon;
}

// Hooks that emit events, set errors or read counts come through here, so a call before
// installation becomes a Python RuntimeError rather than a null dereference.
testing::ScriptedDaemon& current() {
    if (!scripted()) raise(PyExc_RuntimeError, "no scripted daemon installed");
    return *scripted();
}

void mdns_script_install() {
    // Each call makes a new daemon, and the other hooks act on that one from here on.
    scripted() = std::make_shared<testing::ScriptedDaemon>();
    testing::install_scripted_daemon(scripted());
}

void mdns_use_network() {
    // Drops this file's reference; the scripting hooks then raise until the next install.
    scripted().reset();
    mdns::set_daemon_factory(&mdns::start_network_daemon);
}

void mdns_script_resolved(std::string instance, std::uint16_t port,
                          std::vector<std::string> addresses, std::vector<std::string> txt) {
    current().emit(testing::resolved_service(instance, port, addresses, txt));
}

// kind: "started", "found", "removed" or "stopped".
void mdns_script_event(std::string kind, std::string instance) {
    const std::string type(mdns::MDNS_SERVICE_TYPE);
    // Instance "dev1" gives "dev1." followed by the service type. "started" and "stopped" ignore
    // the name.
    const std::string fullname = instance + "." + type;
    if (kind == "started") {
        current().emit(mdns::SearchStarted{type});
    } else if (kind == "found") {
        current().emit(mdns::ServiceFound{type, fullname});
    } else if (kind == "removed") {
        current().emit(mdns::ServiceRemoved{type, fullname});
    } else if (kind == "stopped") {
        current().emit(mdns::SearchStopped{type});
    } else {
        // The match is exact, so "Found" ends here and nothing is emitted.
        raise(PyExc_ValueError, "unknown event kind");
    }
}

void mdns_script_close() {
    current().close_all();
}

void mdns_script_fail(std::optional<std::string> browse_error,
                      std::optional<std::string> stop_error) {
    // Both fields are overwritten on each call, so passing None clears an error set earlier.
    current().browse_error = std::move(browse_error);
    current().stop_error = std::move(stop_error);
}

// (running browses, browse calls, stop calls, browses ended by their scan)
std::tuple<std::size_t, int, int, int> mdns_script_counts() {
    auto& daemon = current();
    return {daemon.active_browses(), daemon.browse_calls(), daemon.stop_calls(), daemon.ended()};
}

}  // namespace

std::span<const Export> mdns_testing_exports() {
    // Static storage, because the returned span only points at the rows and must stay valid after
    // the call.
    static const Export exports[] = {
        ORVIA_HOOK(mdns_script_install, "()"),
        ORVIA_HOOK(mdns_use_network, "()"),
        ORVIA_HOOK(mdns_script_resolved, "(instance, port, addresses, txt)"),
        ORVIA_HOOK(mdns_script_event, "(kind, instance)"),
        ORVIA_HOOK(mdns_script_close, "()"),
        ORVIA_HOOK(mdns_script_fail, "(browse_error, stop_error)"),
        ORVIA_HOOK(mdns_script_counts, "()"),
    };
    return exports;
}

}  // namespace orvia::python
