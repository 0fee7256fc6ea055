#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/pulse/pulse_connection.h"
#include "audio/route/routing_server.h"

namespace vesk::audio::pulse {

// The routing operations as libpulse calls, on a connection of its own driven by the routing thread. It
// only calls the server; every decision is the router's.
class PulseRoutingServer final : public RoutingServer {
  public:
    // Connects and subscribes to the server's stream events. The error is the server's text.
    static std::expected<std::unique_ptr<PulseRoutingServer>, std::string> connect(
        std::chrono::milliseconds timeout);
    ~PulseRoutingServer() override;

    std::expected<std::vector<RouteClient>, std::string> clients() override;
    std::expected<std::vector<RouteStream>, std::string> streams() override;
    std::expected<void, std::string> move(RouteFlow flow, std::uint32_t index,
                                          const std::string& device) override;
    std::expected<std::vector<std::string>, std::string> devices(RouteFlow flow) override;
    std::expected<std::string, std::string> default_device(RouteFlow flow) override;
    bool has_restore_database() override;
    std::expected<std::vector<RestoreEntry>, std::string> restore_entries() override;
    std::expected<void, std::string> write_restore_entry(const RestoreEntry& entry) override;
    std::expected<void, std::string> delete_restore_entry(const std::string& name) override;
    std::vector<StreamEvent> wait_for_streams(std::chrono::milliseconds timeout) override;

    // Called from libpulse's subscription callback.
    void on_event(pa_subscription_event_type_t type, std::uint32_t index);

  private:
    explicit PulseRoutingServer(std::unique_ptr<PulseConnection> connection,
                                std::chrono::milliseconds timeout);
    std::expected<void, std::string> subscribe();
    void reconnect_if_lost();
    // Runs one operation to its end; the error says why it did not finish.
    std::expected<void, std::string> finish(pa_operation* op);
    std::expected<std::vector<std::pair<std::uint32_t, std::string>>, std::string> device_names(
        RouteFlow flow);

    std::unique_ptr<PulseConnection> connection_;
    std::chrono::milliseconds timeout_;
    std::vector<StreamEvent> events_;
    std::optional<bool> has_database_;
};

}  // namespace vesk::audio::pulse
