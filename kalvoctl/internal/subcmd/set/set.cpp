/*
 * Checks the arguments of set consistency_check and sends one of three requests: the schedule, the
 * policy or the excluded drive groups. The work is split over two steps of the leaf: check_args
 * parses the words, builds the request and stores a closure that sends it, and run calls that
 * closure. Both share one Send slot, so run depends on a check that succeeded before it; calling
 * an empty std::function would throw. Schedule times are turned from a local date and hour into
 * Unix seconds on the way.
 */
#include "internal/subcmd/set/set.h"

#include <ctime>
#include <functional>
#include <memory>

#include "internal/subcmd/common/request.h"
#include "internal/subcmd/set/cc_words.h"
#include "pkg/common/grammar.h"

namespace kalvoctl::set {

using cmd::Context;
using kvoutput::Status;
using subcmd::Report;
using subcmd::SendRequest;

namespace {

// The request the argument check chose, sent by the run step.
using Send = std::function<Status(Context&)>;

// Expects at least one word after schedule_mode, which CheckSet has made sure of. send is assigned
// only once mode and time have passed, so a refused command stores no request.
Status parseScheduledMode(Context& context, Send& send) {
  const auto& args = context.args;
  const std::string& word = args[1];
  ::kvapi::CCScheduleMode mode;
  std::int64_t base = 0;
  if (word == "off" || word == "continuously") {
    if (args.size() != 2) return Report(context, kvoutput::SyntaxError("Need exactly 2 arguments"));
    mode = word == "off" ? ::kvapi::CCS_OFF : ::kvapi::CCS_CONTINUOUSLY;
  } else if (word == "hourly" || word == "daily" || word == "weekly" || word == "monthly") {
    // The count includes the two leading words: schedule_mode daily 2022/05/01 13.
    if (args.size() != 4) return Report(context, kvoutput::SyntaxError("Need exactly 4 arguments"));
    mode = word == "hourly" ? ::kvapi::CCS_HOURLY
           : word == "daily" ? ::kvapi::CCS_DAILY
           : word == "weekly" ? ::kvapi::CCS_WEEKLY
                              : ::kvapi::CCS_MONTHLY;
    if (Status s = parseBaseTime(args[2], args[3], base); !s.ok()) return Report(context, s);
  } else {
    return Report(context, kvoutput::SyntaxError("Unknown schedule_mode value: %s", word));
  }
  ::kvapi::CCSetScheduleModeRequest request;
  request.set_mode(mode);
  // The cast cannot wrap: base is 0 for off and continuously, and parseBaseTime refuses times
  // before 1970.
  request.set_base_epoch(static_cast<std::uint64_t>(base));
  // The request is copied into the closure because this local one is gone by the time run sends
  // it.
  send = [request](Context& c) {
    ::kvapi::Void reply;
    return SendRequest(c.client, [&](auto* stub, auto* ctx) { return stub->CCSetScheduleMode(ctx, request, &reply); });
  };
  return Status();
}

Status CheckSet(Context& context, Send& send) {
  const auto& args = context.args;
  if (std::string e = common::MinArgs(args, 2); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  if (args[0] == "schedule_mode") return parseScheduledMode(context, send);
  if (args[0] == "policy") {
    if (args.size() != 2) return Report(context, kvoutput::SyntaxError("Need exactly 2 arguments"));
    auto policy = parsePolicy(args[1]);
    if (!policy) return Report(context, kvoutput::SyntaxError("Unknown consistency check policy: %s", args[1]));
    ::kvapi::CCSetPolicyRequest request;
    request.set_policy(*policy);
    send = [request](Context& c) {
      ::kvapi::Void reply;
      return SendRequest(c.client, [&](auto* stub, auto* ctx) { return stub->CCSetPolicy(ctx, request, &reply); });
    };
    return Status();
  }
  if (args[0] == "excluded_dgs") {
    ::kvapi::CCSetExcludedDGsRequest request;
    // A lone none sends a request without ids; next to other words it goes to the id parser like
    // the rest.
    if (!(args.size() == 2 && args[1] == "none")) {
      auto ids = common::ExpandRangeIdListArgs({args.begin() + 1, args.end()}, 0, 3);
      // The parser's own text, without a code of its own.
      if (!ids.ok()) return Report(context, Status::Unknown(ids.error));
      for (std::uint32_t id : *ids.value) request.add_dg_ids(id);
    }
    send = [request](Context& c) {
      ::kvapi::Void reply;
      return SendRequest(c.client, [&](auto* stub, auto* ctx) { return stub->CCSetExcludedDGs(ctx, request, &reply); });
    };
    return Status();
  }
  return Report(context, kvoutput::SyntaxError("Unknown consistency check config: %s", args[0]));
}

}  // namespace

// The schedule counts unsigned seconds from 1970: an earlier time would wrap
// into a date the service cannot reach.
static Status BeforeEpoch(const std::string& date) {
  return kvoutput::SyntaxError("Invalid date: %s is before 1970/01/01 00:00 UTC", date);
}

// Splits the date, range-checks the parts, then lets mktime convert the local time and uses its
// normalised fields to catch days the month lacks. epoch is written only on success.
Status parseBaseTime(const std::string& date, const std::string& hour_text, std::int64_t& epoch) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty parts are kept: 2022/05/ still gives three, the last of them empty.
  for (std::size_t slash; (slash = date.find('/', start)) != std::string::npos; start = slash + 1)
    parts.push_back(date.substr(start, slash - start));
  parts.push_back(date.substr(start));
  if (parts.size() != 3) return kvoutput::SyntaxError("Failed to parse date: %s", date);
  auto year = common::ParseInt32(parts[0]);
  if (!year.ok()) return kvoutput::SyntaxError("Invalid year: %s", parts[0]);
  auto month = common::ParseInt32(parts[1], 1, 12);
  if (!month.ok()) return kvoutput::SyntaxError("Invalid month: %s", parts[1]);
  auto day = common::ParseInt32(parts[2], 1, 31);
  if (!day.ok()) return kvoutput::SyntaxError("Invalid day: %s", parts[2]);
  auto hour = common::ParseInt32(hour_text, 0, 23);
  if (!hour.ok()) return kvoutput::SyntaxError("Invalid hour: %s", hour_text);
  // 1970 itself goes on, since the time zone decides whether its first hours fall before the
  // epoch.
  if (*year.value < 1970) return BeforeEpoch(date);
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 2022/05/01 becomes 122, 4 and 1.
  tm.tm_year = *year.value - 1900;
  tm.tm_mon = *month.value - 1;
  tm.tm_mday = *day.value;
  tm.tm_hour = *hour.value;
  // A negative value has mktime work out whether daylight saving time applies; the 0 left by tm{}
  // would claim standard time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime moves a surplus day into the next month: 2022/02/30 comes back as March 2, and 2
  // differs from 30.
  if (tm.tm_mday != *day.value) return kvoutput::SyntaxError("Invalid date: %s", date);
  if (t < 0) {
    // 1970/01/01 east of Greenwich; -1 of a later year is mktime's overflow.
    if (*year.value == 1970) return BeforeEpoch(date);
    return kvoutput::SyntaxError("Invalid date: %s", date);
  }
  epoch = static_cast<std::int64_t>(t);
  return Status();
}

void SetupSetConsistencyCheck(cmd::LeafCommand& leaf) {
  leaf.short_help = "Set consistency check config value";
  leaf.example = std::string(
                     "  # Check daily from 2022/05/01 13:00\n"
                     "    kalvoctl set consistency_check schedule_mode daily 2022/05/01 13\n"
                     "\n"
                     "  # Stop checking a drive group at its first inconsistency\n"
                     "    kalvoctl set consistency_check policy stop_on_error\n"
                     "\n"
                     "  # Leave DG0 and DG1 out of scheduled checks\n"
                     "    kalvoctl set consistency_check excluded_dgs 0 1\n"
                     "\n"
                     "Schedule modes:\n"
                     "  off, continuously, hourly, daily, weekly, monthly\n") +
                 kPolicyList;
  // Both lambdas hold this slot by shared pointer: it outlives the setup call, and copies of them
  // still refer to the same closure.
  auto send = std::make_shared<Send>();
  leaf.check_args = [send](Context& context) { return CheckSet(context, *send); };
  leaf.run = [send](Context& context) { return Report(context, (*send)(context)); };
  leaf.complete = [](Context&, const std::vector<std::string>& args, const std::string& typed) {
    if (!args.empty()) return subcmd::MatchingWords({}, typed);
    return subcmd::MatchingWords({"schedule_mode", "policy", "excluded_dgs"}, typed);
  };
}

}  // namespace kalvoctl::set
