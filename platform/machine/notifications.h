// Device notifications the machine has raised and not yet delivered: disk
// interface arrivals and removals and the kernel driver's custom device event.
// They queue in state.json under "notifications", oldest first, each with a
// sequence number; whoever delivers them to a running service takes them off
// the queue with take_notifications.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

#include "machine/machine.h"

namespace kalvo::machine {

struct Notification {
  std::uint64_t seq = 0;
  std::string type;            // "device_arrival", "device_removal" or "custom_event"
  std::string interface_class; // the interface class or, for a custom event, the event GUID (braced, lower case)
  std::string path;            // device_arrival, device_removal: the interface path
  std::uint32_t code = 0;      // custom_event: the event code
  std::string nqn;             // custom_event: the drive's NQN
};

// Appends a notification to a state being changed inside update_state;
// assigns its sequence number.
void queue_notification(nlohmann::json& state, Notification note);

// The queued notifications, oldest first.
std::vector<Notification> pending_notifications(const nlohmann::json& state);

// Removes and returns every queued notification (under the machine lock).
std::vector<Notification> take_notifications(const std::filesystem::path& dir = machine_dir());

// The receiving process marks each notification handled once its handler has
// returned (a notification no registration wants counts as handled when it is
// taken), so tools can wait for a running service to have acted on one.
void mark_notification_handled(std::uint64_t seq, const std::filesystem::path& dir = machine_dir());
// The last sequence number queued, and the highest one handled.
std::uint64_t last_queued_notification(const nlohmann::json& state);
std::uint64_t last_handled_notification(const nlohmann::json& state);

// The address of the machine's events.sock, through which any process wakes
// the notification pump of the process that receives them: the socket file in
// the machine folder, or an abstract name derived from it when the folder's
// path is too long for a socket address.
bool notification_socket_address(sockaddr_un* address, socklen_t* length,
                                 const std::filesystem::path& dir = machine_dir());

// Wakes the receiving process's pump, if one listens; never waits for it.
void wake_notification_pump(const std::filesystem::path& dir = machine_dir());

}  // namespace kalvo::machine
