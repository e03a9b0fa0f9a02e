// The consistency-check requests: the schedule, the policy and the excluded
// groups of the check manager, its state, and the start and stop of a manual
// check task. The manager has no lock of its own: each handler holds the
// service mutex for the whole call, as the worker's check step does.
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "drives/cc_manager.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "service/kalvo_service.h"
#include "service/request_bounds.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

constexpr char kCcPrefix[] = "CC: ";

CCManager::DgIdSet dg_id_set(const google::protobuf::RepeatedField<std::uint32_t>& ids) {
  CCManager::DgIdSet set;
  for (const std::uint32_t id : ids) set.insert(static_cast<std::int32_t>(id));
  return set;
}

// The ids of a manual task's list that name a group: a group not in `dgs` is
// ignored by the manager anyway, so the set stays as small as the groups are
// many however long the list. A list that names no group keeps one of its
// ids, so that the manager still sees a list that selects nothing.
template <typename DgMap>
CCManager::DgIdSet named_dg_ids(const google::protobuf::RepeatedField<std::uint32_t>& ids, const DgMap& dgs) {
  CCManager::DgIdSet set;
  for (const std::uint32_t id : ids)
    if (dgs.count(static_cast<std::int32_t>(id))) set.insert(static_cast<std::int32_t>(id));
  if (set.empty() && !ids.empty()) set.insert(static_cast<std::int32_t>(ids[0]));
  return set;
}

// The largest record a check task over `dgs` can take: one sub-task for every
// group, every number at its widest.
template <typename DgMap>
void largest_task(kvapi::CCTask& task, const DgMap& dgs) {
  constexpr std::int64_t kWidest = std::numeric_limits<std::int64_t>::min();
  task.set_running(true);
  task.set_started_epoch(kWidest);
  task.set_end_epoch(kWidest);
  task.set_policy(kvapi::CCP_AUTO_FIX);
  task.set_cur_idx(std::numeric_limits<std::uint32_t>::max());
  task.clear_sub_tasks();
  for (std::size_t i = 0; i < dgs.size(); ++i) {
    kvapi::CCSubTask& sub = *task.add_sub_tasks();
    sub.set_dg_id(std::numeric_limits<std::uint32_t>::max());
    sub.set_cur_pos(std::numeric_limits<std::uint64_t>::max());
    sub.set_end_pos(std::numeric_limits<std::uint64_t>::max());
    sub.set_started_epoch(kWidest);
    sub.set_end_epoch(kWidest);
    sub.set_aborted(true);
    sub.set_nr_cc_errors(std::numeric_limits<std::uint32_t>::max());
    sub.set_dg_uuid(std::numeric_limits<std::uint64_t>::max());
  }
}

grpc::Status invalid_policy(kvapi::CCPolicy policy) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      "Invalid CC policy: " + std::to_string(static_cast<int>(policy)));
}

}  // namespace

grpc::Status KalvoService::CCSetScheduleMode(grpc::ServerContext*, const kvapi::CCSetScheduleModeRequest* request,
                                             kvapi::Void*) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  cc_manager_->set_schedule_mode(request->mode(), request->base_epoch());
  return store_config(kCcPrefix);
}

grpc::Status KalvoService::CCSetPolicy(grpc::ServerContext*, const kvapi::CCSetPolicyRequest* request,
                                       kvapi::Void*) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  // A value outside the enum would reach the GPU as a check policy it does not know.
  if (cc_manager_->set_policy(request->policy()) != 0) return invalid_policy(request->policy());
  return store_config(kCcPrefix);
}

grpc::Status KalvoService::CCSetExcludedDGs(grpc::ServerContext*, const kvapi::CCSetExcludedDGsRequest* request,
                                            kvapi::Void*) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  // Ids of groups that do not exist are kept too; repeated ones collapse, and
  // what is kept is bounded by the room check below.
  const CCManager::DgIdSet excluded = dg_id_set(request->dg_ids());
  const grpc::Status room = check_config_room(kCcPrefix, [&excluded](KalvoConfig& config) {
    kvapi::CCConfig& conf = *config.record().mutable_cc_conf();
    conf.clear_excluded_dgs();
    for (const std::int32_t dg_id : excluded) conf.add_excluded_dgs(static_cast<std::uint32_t>(dg_id));
  });
  if (!room.ok()) return room;
  cc_manager_->set_excluded_dgs(excluded);
  return store_config(kCcPrefix);
}

grpc::Status KalvoService::CCDescribe(grpc::ServerContext*, const kvapi::Void*, kvapi::CCDescribeReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  const CCManager& manager = *cc_manager_;
  reply->set_schedule_mode(manager.schedule_mode());
  reply->set_schedule_base_epoch(static_cast<std::int64_t>(manager.base_epoch()));
  reply->set_cc_policy(manager.policy());
  for (const std::int32_t dg_id : manager.excluded()) reply->add_excluded_dgs(static_cast<std::uint32_t>(dg_id));
  reply->set_next_schedule_epoch(manager.get_next_run_time());
  kvapi::CCTask& task = *reply->mutable_cur_task();
  task = manager.task();
  // A sub-task of a group deleted since keeps the uuid it was given.
  for (kvapi::CCSubTask& sub : *task.mutable_sub_tasks()) {
    const auto dg = dgs_.find(static_cast<int>(sub.dg_id()));
    if (dg != dgs_.end()) sub.set_dg_uuid(dg->second->uuid);
  }
  return grpc::Status::OK;
}

grpc::Status KalvoService::CCStartManualTask(grpc::ServerContext*, const kvapi::CCStartManualTaskRequest* request,
                                             kvapi::Void*) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  if (!kvapi::CCPolicy_IsValid(request->policy())) return invalid_policy(request->policy());
  if (grpc::Status engine = gpu_engine_status(kCcPrefix); !engine.ok()) return engine;
  // A running task is refused by the manager and stores nothing.
  if (!cc_manager_->task().running())
    if (grpc::Status room = check_config_room(kCcPrefix,
                                              [this](KalvoConfig& config) {
                                                largest_task(*config.record().mutable_cc_conf()->mutable_cur_task(),
                                                             dgs_);
                                              });
        !room.ok())
      return room;
  const int status = cc_manager_->start_manual_task(named_dg_ids(request->dg_ids(), dgs_), request->policy(), dgs_);
  if (status == -16)
    return refuse(grpc::StatusCode::ALREADY_EXISTS, "", spdlog::level::err,
                  "Failed to start manual CC: Another CC task is running.");
  if (status == -2)
    return refuse(grpc::StatusCode::NOT_FOUND, "", spdlog::level::err,
                  "Failed to start manual CC: No suitable DGs for CC.");
  const grpc::Status stored = store_config(kCcPrefix);
  kick_gpu_thread(false);
  return stored;
}

grpc::Status KalvoService::CCStopCurrentTask(grpc::ServerContext*, const kvapi::Void*, kvapi::Void*) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  if (cc_manager_->stop_current_task() < 0)
    return refuse(grpc::StatusCode::NOT_FOUND, "", spdlog::level::err,
                  "Failed to stop current CC: No running CC task.");
  const grpc::Status stored = store_config(kCcPrefix);
  kick_gpu_thread(false);
  return stored;
}

}  // namespace kalvo
