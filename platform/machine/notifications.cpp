#include "machine/notifications.h"

#include "machine/state.h"

namespace kalvo::machine {

namespace {

Notification from_json(const nlohmann::json& j) {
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
        state.erase("notifications");
      },
      dir);
  return out;
}

}  // namespace kalvo::machine
