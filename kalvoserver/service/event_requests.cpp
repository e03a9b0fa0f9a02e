// EventList, EventDelete and EventJson: thin over the event store, whose
// selection and purge rules they use as they stand.
#include <spdlog/spdlog.h>

#include "common/event_catalogue.h"
#include "common/event_db.h"
#include "service/kalvo_service.h"
#include "service/request_gate.h"

namespace kalvo {

// Answers list, purge and catalogue requests by handing them to the event store and copying its
// results into the reply. Listing and deleting need the full gate and a store; an absent store and
// a failed store call get the same INTERNAL answer, logged as an error. The catalogue request
// takes only the lock, so it also works while the service is not ready, and it loads the catalogue
// itself when there is no store.
grpc::Status KalvoService::EventList(grpc::ServerContext*, const kvapi::EventListRequest* request,
                                     kvapi::EventListReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  std::vector<EventRow> rows;
  // The null test stands first, so a missing store is refused without being called.
  if (!event_db_ || event_db_->list_events(request->starttime(), request->endtime(), request->severity(), rows) != 0)
    return refuse(grpc::StatusCode::INTERNAL, "", spdlog::level::err, "Failed to retrieve events from Event DB");
  for (const EventRow& row : rows) {
    kvapi::EventInfo* info = reply->add_event_list();
    info->set_id(row.id);
    info->set_epoch(row.epoch);
    info->set_severity(static_cast<kvapi::EventSeverity>(row.severity));
    info->set_message_version(row.message_version);
    info->set_event_type(static_cast<std::uint64_t>(row.event_type));
    info->mutable_event_keys()->insert(row.keys.begin(), row.keys.end());
  }
  return grpc::Status::OK;
}

grpc::Status KalvoService::EventDelete(grpc::ServerContext*, const kvapi::EventDeleteRequest* request,
                                       kvapi::EventDeleteReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  // Reaches the reply only after a purge that returned 0.
  std::uint64_t deleted = 0;
  if (!event_db_ || event_db_->purge_events(request->epoch(), request->entries(), &deleted) != 0)
    return refuse(grpc::StatusCode::INTERNAL, "", spdlog::level::err, "Failed to purge events from Event DB");
  reply->set_deleted(deleted);
  return grpc::Status::OK;
}

grpc::Status KalvoService::EventJson(grpc::ServerContext*, const kvapi::EventJsonRequest*,
                                     kvapi::EventJsonReply* reply) {
  // Kept in scope for its lock alone: open() is not asked, so neither a pending reboot nor a
  // failed start refuses the request.
  RequestGate gate(RequestGate::Kind::kLockOnly, mutex_, ready_, need_reboot_);
  if (event_db_) {
    reply->mutable_eventjson_map()->insert(event_db_->event_catalogue().begin(), event_db_->event_catalogue().end());
    return grpc::Status::OK;
  }
  // A failed start released the store: the catalogue is read afresh (empty
  // when it cannot be).
  EventCatalogue catalogue;
  if (load_event_catalogue(catalogue))
    reply->mutable_eventjson_map()->insert(catalogue.event_catalogue.begin(), catalogue.event_catalogue.end());
  return grpc::Status::OK;
}

}  // namespace kalvo
