/*
 * Keeps a queue of notifications inside the machine's state JSON and wakes its reader over a Unix
 * datagram socket. Queuing changes a state object the caller holds, while taking and marking go
 * through update_state themselves. The wake datagram carries no notification, so the state has to
 * be stored before the wake or the reader finds nothing new.
 */
#include "machine/notifications.h"

#include "machine/state.h"

#include <unistd.h>

#include <cstring>
#include <functional>

namespace kalvo::machine {

namespace {

Notification from_json(const nlohmann::json& j) {
  // Keys that queue_notification leaves out for a type come back as 0 or empty text.
  Notification n;
  n.seq = j.value("seq", std::uint64_t{0});
  n.type = j.value("type", "");
  n.interface_class = j.value("class", "");
  n.path = j.value("path", "");
  n.code = j.value("code", std::uint32_t{0});
  n.nqn = j.value("nqn", "");
  return n;
}

}  // namespace

void queue_notification(nlohmann::json& state, Notification note) {
  // Numbers start at 1, so a handled mark of 0 means none yet; the caller's own seq is
  // overwritten.
  note.seq = state.value("notification_seq", std::uint64_t{0}) + 1;
  state["notification_seq"] = note.seq;
  nlohmann::json j = {{"seq", note.seq}, {"type", note.type}, {"class", note.interface_class}};
  if (note.type == "custom_event") {
    j["code"] = note.code;
    j["nqn"] = note.nqn;
  } else {
    j["path"] = note.path;
  }
  state["notifications"].push_back(std::move(j));
}

std::vector<Notification> pending_notifications(const nlohmann::json& state) {
  std::vector<Notification> out;
  // The const operator[] must not be used on a missing key, hence contains first.
  if (!state.contains("notifications") || !state["notifications"].is_array()) return out;
  for (const auto& j : state["notifications"])
    if (j.is_object()) out.push_back(from_json(j));
  return out;
}

std::vector<Notification> take_notifications(const std::filesystem::path& dir) {
  std::vector<Notification> out;
  update_state(
      [&](nlohmann::json& state) {
        out = pending_notifications(state);
        // notification_seq stays, so numbering goes on after the queue is emptied.
        state.erase("notifications");
      },
      dir);
  return out;
}

void mark_notification_handled(std::uint64_t seq, const std::filesystem::path& dir) {
  update_state(
      [&](nlohmann::json& state) {
        // The mark only rises: with 7 stored, a late 5 changes nothing.
        if (last_handled_notification(state) < seq) state["notifications_handled"] = seq;
      },
      dir);
}

std::uint64_t last_queued_notification(const nlohmann::json& state) {
  return state.value("notification_seq", std::uint64_t{0});
}

std::uint64_t last_handled_notification(const nlohmann::json& state) {
  return state.value("notifications_handled", std::uint64_t{0});
}

bool notification_socket_address(sockaddr_un* address, socklen_t* length, const std::filesystem::path& dir) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  const std::string path = (dir / "events.sock").string();
  // Strictly less, to leave room for the terminating NUL.
  if (path.size() < sizeof(address->sun_path)) {
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
  }
  std::error_code ec;
  const std::string name =
      "kalvo-events-" + std::to_string(std::hash<std::string>{}(std::filesystem::weakly_canonical(dir, ec).string()));
  // sun_path[0] stays zero, which makes this a Linux abstract name; its length counts no
  // terminator, since every counted byte belongs to the name.
  std::memcpy(address->sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

void wake_notification_pump(const std::filesystem::path& dir) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!notification_socket_address(&address, &length, dir)) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A full or absent receiver must not block the sender, so the result is dropped.
  [[maybe_unused]] ssize_t n =
      ::sendto(fd, "n", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), length);
  ::close(fd);
}

}  // namespace kalvo::machine
