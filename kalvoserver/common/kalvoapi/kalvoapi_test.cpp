/*
 * Guards the message schema and the service definition against accidental change. The
 * stored-format tests build the golden records, compare their encoding with the fixture files byte
 * for byte, then parse the fixtures and compare field by field. Other tests read the generated
 * descriptors to pin enum numbers, oneof choices and the list of operations. The last one runs a
 * small service and calls it through the generated stub inside the process.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "golden_records.h"
#include "kalvoapi/kalvoapi.grpc.pb.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Binary mode keeps line-ending translation away from the bytes. A file that cannot be opened
// gives an empty string, which the caller reports as a missing fixture.
std::string read_fixture(const std::string& name) {
  std::ifstream in(kalvo::testing::source_path(KALVOAPI_TESTDATA_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names every field below `message` that holds its default (an empty list for a
// repeated field). Map keys may be 0; map values that are records are walked.
void collect_unset(const Message& message, const std::string& path,
                   std::vector<std::string>& unset) {
  // Descriptor and reflection let one walk serve any message type. Names grow along the way, as in
  // "KalvoConfig.dg_map[0].virtual_drives_map[0].name"; the number in brackets is the position in
  // the walk, not the map key.
  const Descriptor* d = message.GetDescriptor();
  const Reflection* r = message.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const std::string name = path + "." + f->name();
    if (!f->is_repeated()) {
      // For a plain scalar without presence tracking, HasField is false when the value is zero;
      // for a nested message it tells whether the message was set. An absent nested message is
      // named once and not entered.
      if (!r->HasField(message, f))
        unset.push_back(name);
      else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
        collect_unset(r->GetMessage(message, f), name, unset);
      continue;
    }
    // Maps count as repeated fields here, so an empty map is reported just like an empty list.
    const int n = r->FieldSize(message, f);
    if (n == 0) unset.push_back(name);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    for (int k = 0; k < n; ++k) {
      // Reflection shows a map entry as a small message with a key and a value.
      const Message& element = r->GetRepeatedMessage(message, f, k);
      const std::string at = name + "[" + std::to_string(k) + "]";
      if (!f->is_map()) {
        collect_unset(element, at, unset);
        continue;
      }
      // Only the value is entered. Walking the entry itself would report a key of 0 as unset.
      // Scalar map values are not checked.
      const FieldDescriptor* value = f->message_type()->map_value();
      if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
        collect_unset(element.GetReflection()->GetMessage(element, value), at, unset);
    }
  }
}

// Stops at the first unequal byte or at the end of the shorter string. "abc" against "abd" gives
// offset 2; if one string is the start of the other, the offset is the shorter length.
std::string first_difference(const std::string& got, const std::string& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::ostringstream out;
  out << "built " << got.size() << " bytes, fixture " << want.size()
      << " bytes, first difference at offset " << i;
  return out.str();
}

// The stored bytes must not change: files and on-drive copies written by
// earlier builds are read with this schema.
void expect_matches_fixture(const Message& built, const std::string& fixture_name) {
  // Checks the record itself first: a field left at its default may leave no trace in the bytes,
  // so a change to its number would go unnoticed. A failure here does not stop the byte
  // comparison.
  std::vector<std::string> unset;
  collect_unset(built, built.GetDescriptor()->name(), unset);
  EXPECT_TRUE(unset.empty()) << "fixture record leaves fields at their default: "
                             << ::testing::PrintToString(unset);

  const std::string fixture = read_fixture(fixture_name);
  // ASSERT leaves only this helper, not the calling test; the callers do nothing afterwards, so
  // that is enough.
  ASSERT_FALSE(fixture.empty()) << "missing fixture " << fixture_name;
  const std::string bytes = golden::deterministic_bytes(built);
  // Compared as a bool so that a failure prints sizes and an offset instead of two binary strings.
  EXPECT_TRUE(bytes == fixture) << fixture_name << ": " << first_difference(bytes, fixture);

  // New() gives an empty message of the same type as the one built, so the helper works for both
  // configurations.
  std::unique_ptr<Message> parsed(built.New());
  ASSERT_TRUE(parsed->ParseFromString(fixture));
  std::string diff;
  google::protobuf::util::MessageDifferencer differ;
  // The report string has to be attached before Compare, which writes the differences into it.
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(built, *parsed)) << fixture_name << " decodes differently:\n" << diff;
}

TEST(StoredFormat, KalvoConfigBytesMatchTheFixture) {
  expect_matches_fixture(golden::kalvo_config(), golden::kKalvoConfigFile);
}

TEST(StoredFormat, MdConfigBytesMatchTheFixture) {
  expect_matches_fixture(golden::md_config(), golden::kMdConfigFile);
}

// Enum fields must keep numbers the schema has no name for, including a negative one, rather than
// drop them or reset them to zero. The values sit inside maps and nested messages, so the whole
// path is covered.
TEST(StoredFormat, UnknownEnumNumbersSurviveARoundTrip) {
  kvapi::KalvoConfig config;
  kvapi::PhysicalDriveConfig& pd = (*config.mutable_pd_map_v3())[0];
  pd.set_pd_type(static_cast<kvapi::PhysicalDriveType>(99));
  kvapi::VirtualDriveConfig& vd = (*(*config.mutable_dg_map())[0].mutable_virtual_drives_map())[0];
  vd.set_state(static_cast<kvapi::DriveGroupState>(42));
  config.mutable_cc_conf()->set_schedule_mode(static_cast<kvapi::CCScheduleMode>(-3));
  (*config.mutable_led_conf()->mutable_pattern())[7].set_attn(static_cast<kvapi::LedState>(9));

  kvapi::KalvoConfig back;
  ASSERT_TRUE(back.ParseFromString(golden::deterministic_bytes(config)));
  EXPECT_EQ(back.pd_map_v3().at(0).pd_type(), 99);
  EXPECT_EQ(back.dg_map().at(0).virtual_drives_map().at(0).state(), 42);
  EXPECT_EQ(back.cc_conf().schedule_mode(), -3);
  EXPECT_EQ(back.led_conf().pattern().at(7).attn(), 9);

  // The same check for a message encoded on its own with the ordinary serializer.
  kvapi::PhysicalDriveAbstract abstract;
  abstract.set_state(static_cast<kvapi::PhysicalDriveState>(12));
  kvapi::PhysicalDriveAbstract abstract_back;
  ASSERT_TRUE(abstract_back.ParseFromString(abstract.SerializeAsString()));
  EXPECT_EQ(abstract_back.state(), 12);
}

TEST(Enums, FlagBitsAndSparseNumbers) {
  const google::protobuf::EnumDescriptor* flags = kvapi::PhysicalDriveFlag_descriptor();
  // Collects the bits of all flags but PDF_NO_METADATA. The result 0x1FF means bits 0 to 8 are all
  // in use and nothing lies between them and bit 30, so a new flag makes this fail until the
  // number is updated.
  std::uint32_t lower = 0;
  for (int i = 0; i < flags->value_count(); ++i)
    if (flags->value(i)->number() != kvapi::PDF_NO_METADATA) lower |= flags->value(i)->number();
  EXPECT_EQ(lower, 0x1FFu);
  EXPECT_EQ(kvapi::PDF_NO_METADATA, 1 << 30);
  EXPECT_EQ(kvapi::DGF_SKIP_HEAD_STRIPE, 1 << 16);
  // These numbers are gaps in the enum; validity follows the listed values, not a range between
  // the lowest and highest.
  for (int n : {2, 3, 5, 15, 17}) EXPECT_FALSE(kvapi::RebuildSpeed_IsValid(n)) << n;
}

// Compares field names in declaration order, so adding, renaming or reordering a choice fails.
TEST(Schema, ChoicesAreOneofsNamedValue) {
  struct Case {
    const Descriptor* message;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {kvapi::ConfigEditRequest::descriptor(), {"led_conf", "sed_conf"}},
      {kvapi::ConfigDescribeReply::descriptor(), {"led_conf", "sed_reply"}},
      {kvapi::ConfigDeleteRequest::descriptor(), {"sed_req"}},
  };
  for (const Case& c : cases) {
    // Must stop here on a mismatch, as the next line reads oneof 0. The count also includes the
    // hidden oneofs that protobuf makes for proto3 optional fields.
    ASSERT_EQ(c.message->oneof_decl_count(), 1) << c.message->name();
    const google::protobuf::OneofDescriptor* oneof = c.message->oneof_decl(0);
    EXPECT_EQ(oneof->name(), "value");
    std::vector<std::string> names;
    for (int i = 0; i < oneof->field_count(); ++i) names.push_back(oneof->field(i)->name());
    EXPECT_EQ(names, c.fields) << c.message->name();
  }
}

// Pins each operation's name, position, request and reply. A new operation needs a row at the same
// place in this table as in the service definition.
TEST(Service, OperationsInOrderWithTheirMessages) {
  struct Rpc {
    const char* name;
    const char* request;
    const char* reply;
  };
  const Rpc rpcs[] = {
      {"Version", "VersionRequest", "VersionReply"},
      {"Ping", "PingRequest", "PingReply"},
      {"ServiceStatus", "ServiceStatusRequest", "ServiceStatusReply"},
      {"NVMeDriveList", "NVMeDriveListRequest", "NVMeDriveListReply"},
      {"NVMeDriveListPath", "NVMeDriveListPathRequest", "NVMeDriveListPathReply"},
      {"SCSIDriveList", "SCSIDriveListRequest", "SCSIDriveListReply"},
      {"PhysicalDriveCreate", "PhysicalDriveCreateRequest", "PhysicalDriveCreateReply"},
      {"PhysicalDriveList", "PhysicalDriveListRequest", "PhysicalDriveListReply"},
      {"PhysicalDriveListID", "PhysicalDriveListIDRequest", "PhysicalDriveListIDReply"},
      {"PhysicalDriveDescribe", "PhysicalDriveDescribeRequest", "PhysicalDriveDescribeReply"},
      {"PhysicalDriveDelete", "PhysicalDriveDeleteRequest", "PhysicalDriveDeleteReply"},
      {"PhysicalDriveReplace", "PhysicalDriveReplaceRequest", "PhysicalDriveReplaceReply"},
      {"PhysicalDriveEdit", "PhysicalDriveEditRequest", "PhysicalDriveEditReply"},
      {"DriveGroupCreate", "DriveGroupCreateRequest", "DriveGroupCreateReply"},
      {"DriveGroupEdit", "DriveGroupEditRequest", "DriveGroupEditReply"},
      {"DriveGroupList", "DriveGroupListRequest", "DriveGroupListReply"},
      {"DriveGroupListID", "DriveGroupListIDRequest", "DriveGroupListIDReply"},
      {"DriveGroupDescribe", "DriveGroupDescribeRequest", "DriveGroupDescribeReply"},
      {"DriveGroupDelete", "DriveGroupDeleteRequest", "DriveGroupDeleteReply"},
      {"VirtualDriveCreate", "VirtualDriveCreateRequest", "VirtualDriveCreateReply"},
      {"VirtualDriveEdit", "VirtualDriveEditRequest", "VirtualDriveEditReply"},
      {"VirtualDriveList", "VirtualDriveListRequest", "VirtualDriveListReply"},
      {"VirtualDriveListID", "VirtualDriveListIDRequest", "VirtualDriveListIDReply"},
      {"VirtualDriveDescribe", "VirtualDriveDescribeRequest", "VirtualDriveDescribeReply"},
      {"VirtualDriveDelete", "VirtualDriveDeleteRequest", "VirtualDriveDeleteReply"},
      {"NVMeoFTargetCreate", "NVMeoFTargetCreateRequest", "NVMeoFTargetCreateReply"},
      {"NVMeoFTargetDelete", "NVMeoFTargetDeleteRequest", "NVMeoFTargetDeleteReply"},
      {"RemoteTargetConnect", "RemoteTargetConnectRequest", "RemoteTargetConnectReply"},
      {"RemoteTargetDisconnect", "RemoteTargetDisconnectRequest", "RemoteTargetDisconnectReply"},
      {"RemoteTargetList", "RemoteTargetListRequest", "RemoteTargetListReply"},
      {"NVMeoFTargetExport", "NVMeoFTargetExportRequest", "NVMeoFTargetExportReply"},
      {"NVMeoFTargetUnexport", "NVMeoFTargetUnexportRequest", "NVMeoFTargetUnexportReply"},
      {"NVMeoFTargetList", "NVMeoFTargetListRequest", "NVMeoFTargetListReply"},
      {"NVMeoFTargetDescribe", "NVMeoFTargetDescribeRequest", "NVMeoFTargetDescribeReply"},
      {"ConfigEdit", "ConfigEditRequest", "ConfigEditReply"},
      {"ConfigDescribe", "ConfigDescribeRequest", "ConfigDescribeReply"},
      {"ConfigDelete", "ConfigDeleteRequest", "ConfigDeleteReply"},
      {"EventList", "EventListRequest", "EventListReply"},
      {"EventDelete", "EventDeleteRequest", "EventDeleteReply"},
      {"EventJson", "EventJsonRequest", "EventJsonReply"},
      {"CCSetScheduleMode", "CCSetScheduleModeRequest", "Void"},
      {"CCSetPolicy", "CCSetPolicyRequest", "Void"},
      {"CCSetExcludedDGs", "CCSetExcludedDGsRequest", "Void"},
      {"CCDescribe", "Void", "CCDescribeReply"},
      {"CCStartManualTask", "CCStartManualTaskRequest", "Void"},
      {"CCStopCurrentTask", "Void", "Void"},
  };
  // This name comes from the gRPC generated class, while the descriptor below comes from the
  // protobuf generated code; both must agree.
  EXPECT_STREQ(kvapi::KalvoAPI::service_full_name(), "kvapi.KalvoAPI");
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("kvapi.KalvoAPI");
  ASSERT_NE(service, nullptr);
  // Has to be an ASSERT: the loop indexes the table by method number and would run past its end if
  // the service had more operations.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(rpcs)));
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service->method(i);
    EXPECT_EQ(m->name(), rpcs[i].name) << "operation " << i + 1;
    EXPECT_EQ(m->input_type()->full_name(), std::string("kvapi.") + rpcs[i].request) << m->name();
    EXPECT_EQ(m->output_type()->full_name(), std::string("kvapi.") + rpcs[i].reply) << m->name();
    // Every operation takes one request and gives one reply, with no streaming either way.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
  }
}

// The generated service and stub work together over gRPC; operations a
// service does not implement answer UNIMPLEMENTED.
class PingOnlyService final : public kvapi::KalvoAPI::Service {
 public:
  // Answers with a value computed from the request, so the caller can tell that its data arrived.
  // The constant belongs to this test and is not kPingHandshake.
  grpc::Status Ping(grpc::ServerContext*, const kvapi::PingRequest* request,
                    kvapi::PingReply* reply) override {
    reply->set_seed(request->seed() ^ 0xA5A5A5A5u);
    return grpc::Status::OK;
  }
};

TEST(Service, GeneratedStubReachesGeneratedService) {
  // Declared before the server, so it is destroyed after it; the server keeps a plain pointer to
  // it.
  PingOnlyService service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  // No listening port is added. The in-process channel below reaches the server without the
  // network, so no port can clash.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = kvapi::KalvoAPI::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  // One fixed point in time shared by both calls, so together they have 30 seconds before a hang
  // turns into a failure.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
  grpc::ClientContext ping_context;
  ping_context.set_deadline(deadline);
  kvapi::PingRequest request;
  request.set_seed(0x12345678u);
  kvapi::PingReply reply;
  const grpc::Status ping = stub->Ping(&ping_context, request, &reply);
  ASSERT_TRUE(ping.ok()) << ping.error_message();
  // 0x12345678 combined with the constant is 0xB791F3DD.
  EXPECT_EQ(reply.seed(), 0x12345678u ^ 0xA5A5A5A5u);

  // A client context serves a single call, so the second call needs its own.
  grpc::ClientContext version_context;
  version_context.set_deadline(deadline);
  kvapi::VersionReply version;
  // Version is not overridden above, so the generated base class answers it.
  EXPECT_EQ(stub->Version(&version_context, kvapi::VersionRequest(), &version).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  server->Shutdown();
}

}  // namespace
}  // namespace kalvo
