/*
 * Tests the tool's client of the management API against a gRPC server running in the same process.
 * What the client sees comes from two sources a test sets apart from each other: a fake process
 * list, which says whether the service process exists, and TestKalvoServer, which decides how a
 * method is answered and how late. A test therefore sets its answers and delays first, gives the
 * client the server's port, and only then makes the call. The later tests turn to the helpers: id
 * lists, the event catalogue in a file, and text replacement.
 */
#include "internal/kvapi/client.h"

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/kvapi/testing/test_kalvo_server.h"
#include "kalvoapi/api_constants.h"
#include "sysroot.h"

namespace kalvoctl::kvapi {
namespace {

using kalvoctl::testing::TestKalvoServer;
using kalvo::win::ProcessEntry;
using namespace std::chrono_literals;

// Builds a lister that gives the same names at each call. The names are captured by copy, so the
// lister may outlive the argument. The numbers 100 and 1 are the same in each entry because the
// tests vary the image name alone. With readable false the lister reports that the list could not
// be read.
ProcessLister Listing(std::vector<std::string> names, bool readable = true) {
  return [names, readable](std::vector<ProcessEntry>& out) {
    out.clear();
    for (const auto& n : names) out.push_back({100, 1, n});
    return readable;
  };
}

// The other options keep their defaults, so the tests that use this wait up to 3 s for a dial and
// 1 s for a Ping unless they change the fields afterwards.
ClientOptions WithLister(ProcessLister lister) {
  ClientOptions options;
  options.lister = std::move(lister);
  return options;
}

// GoogleTest makes a new fixture object for each test, so each test has its own server, and set
// answers, delays and recorded requests do not pass from one to the next.
class LivenessTest : public ::testing::Test {
 protected:
  // A new client for each call, so no channel or earlier result is reused. A refused port is
  // reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
  bool Check(ClientOptions options) {
    ServiceClient client(std::move(options));
    EXPECT_TRUE(client.SetPort(server_.port()).ok());
    return client.CheckKalvoServer();
  }
  TestKalvoServer server_;
};

// The service is the second name in the list, so the search has to go past the first entry. The
// one recorded Ping shows that the check makes a single handshake.
TEST_F(LivenessTest, TheHandshakeAnswerPasses) {
  EXPECT_TRUE(Check(WithLister(Listing({"explorer.exe", kServiceImageName}))));
  auto pings = server_.RequestsOf<::kvapi::PingRequest>("Ping");
  ASSERT_EQ(pings.size(), 1u);
}

// The server returns the seed exactly as it came. A listener that merely echoes what it gets must
// not pass for the service, even with the right process in the list.
TEST_F(LivenessTest, AServiceEchoingTheSeedIsNotRunning) {
  server_.AnswerWrongSeed(true);
  EXPECT_FALSE(Check(WithLister(Listing({kServiceImageName}))));
}

// 1100 ms is 100 ms past the default Ping deadline. The boolean check says only that the service
// was not reached; the cause, kNoAnswer for this same delay, is tested further down through
// CheckLiveness.
TEST_F(LivenessTest, AReplyAfterTheOneSecondDeadlineIsNotRunning) {
  server_.Delay("Ping", 1100ms);
  EXPECT_FALSE(Check(WithLister(Listing({kServiceImageName}))));
}

// A service that has no place for another administrator's connection says
// so, and the tool says that, not that the service did not answer; any other
// refusal of the Ping is no service.
TEST_F(LivenessTest, AServiceWithNoPlaceLeftSaysTooManyConnections) {
  // The answer is set before the client exists, and it takes the place of the server's built-in
  // handshake for Ping.
  server_.Fail("Ping", grpc::StatusCode::RESOURCE_EXHAUSTED, ::kvapi::kTooManyConnectionsText);
  ServiceClient client(WithLister(Listing({kServiceImageName})));
  ASSERT_TRUE(client.SetPort(server_.port()).ok());
  EXPECT_EQ(client.CheckLiveness(), ServiceClient::Liveness::kTooManyConnections);
  // CommonCheck builds the line from the command: the verb "list" comes first, "physical_drive"
  // loses its underscore, and the reason follows the colon. The text goes to the error stream,
  // with status code 9.
  std::ostringstream out, err;
  kvoutput::Output output{out, err, "default"};
  const auto status = CommonCheck(output, {"physical_drive", "list"}, client);
  EXPECT_EQ(status.code(), 9u);
  EXPECT_EQ(err.str(),
            "List physical drive failed: KALVO service has too many connections open; try again once others have "
            "ended\n");

  // Same status code, different text: the code alone does not mean too many connections, the
  // message has to match as well. A new client is used so that nothing the first one remembered
  // can decide the result.
  server_.Fail("Ping", grpc::StatusCode::RESOURCE_EXHAUSTED, "Server Threadpool Exhausted");
  ServiceClient other(WithLister(Listing({kServiceImageName})));
  ASSERT_TRUE(other.SetPort(server_.port()).ok());
  EXPECT_EQ(other.CheckLiveness(), ServiceClient::Liveness::kNotRunning);
}

// A service process that keeps the caller waiting is told apart from one
// that is not there: the text says it did not answer in time.
TEST_F(LivenessTest, AServiceThatKeepsTheCallerWaitingDidNotAnswerInTime) {
  server_.Delay("Ping", 1100ms);
  ServiceClient client(WithLister(Listing({kServiceImageName})));
  ASSERT_TRUE(client.SetPort(server_.port()).ok());
  EXPECT_EQ(client.CheckLiveness(), ServiceClient::Liveness::kNoAnswer);
  // The text depends on what the last check found, so it is asked for after CheckLiveness on the
  // same client.
  EXPECT_EQ(client.UnreachableText(), "KALVO service did not answer in time");
  std::ostringstream out, err;
  kvoutput::Output output{out, err, "default"};
  const auto status = CommonCheck(output, {"physical_drive", "list"}, client);
  EXPECT_EQ(status.code(), 9u);
  EXPECT_EQ(err.str(), "List physical drive failed: KALVO service did not answer in time\n");

  // A dial that never connects while the process is there, too; with no
  // service process the tool does not dial and says it is not running.
  int gone_port;
  {
    // Starting a server and destroying it at the end of the block yields a port number that was
    // just free and on which that server no longer listens.
    TestKalvoServer gone;
    gone_port = gone.port();
  }
  ClientOptions options = WithLister(Listing({kServiceImageName}));
  // Shortens the default dial wait of 3 s, which this case has to sit out in full.
  options.dial_wait = 200ms;
  ServiceClient dialing(options);
  ASSERT_TRUE(dialing.SetPort(gone_port).ok());
  EXPECT_EQ(dialing.CheckLiveness(), ServiceClient::Liveness::kNoAnswer);
  // The port is the same dead one and only the process list differs, so the change from kNoAnswer
  // to kNotRunning comes from the missing process.
  ServiceClient absent(WithLister(Listing({})));
  ASSERT_TRUE(absent.SetPort(gone_port).ok());
  EXPECT_EQ(absent.CheckLiveness(), ServiceClient::Liveness::kNotRunning);
  EXPECT_EQ(absent.UnreachableText(), "KALVO service is not running");
}

// Two near misses, one with other letter case and one without the extension, must both count as
// absent. The server is up and would answer, so a looser comparison would make the check pass.
TEST_F(LivenessTest, NoServiceProcessMeansNoDial) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Check(WithLister(Listing({"Kalvo_Server.exe", "kalvo_server"}))))
      << "the image name is compared exactly";
  // A dial would wait for its Ping up to the one-second deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(server_.Requests().empty());
}

// A list that cannot be read is not proof of absence. The client then lets the Ping decide, which
// the one recorded method confirms.
TEST_F(LivenessTest, AnUnreadableProcessListStillDials) {
  EXPECT_TRUE(Check(WithLister(Listing({}, false))));
  EXPECT_EQ(server_.Methods(), std::vector<std::string>{"Ping"});
}

// The lister counts its calls through a reference, so the counter is declared before the client
// that holds the lister. Two failed calls give a count of 2: the first failure was not remembered
// as an answer.
TEST(ServiceClient, AFailedDialLeavesNothingAndIsRetried) {
  int listed = 0;
  ClientOptions options;
  options.lister = [&](std::vector<ProcessEntry>& out) {
    ++listed;
    out = {{1, 0, kServiceImageName}};
    return true;
  };
  options.dial_wait = 200ms;
  ServiceClient client(options);
  int port;
  {
    TestKalvoServer gone;
    port = gone.port();
  }
  ASSERT_TRUE(client.SetPort(port).ok());
  EXPECT_EQ(client.GetAPIClient(), nullptr);
  EXPECT_FALSE(client.HasChannel());
  EXPECT_EQ(client.GetAPIClient(), nullptr);
  EXPECT_EQ(listed, 2) << "each call checks the process again";
}

TEST(ServiceClient, TheClientIsKeptUntilClosed) {
  TestKalvoServer server;
  int listed = 0;
  ClientOptions options;
  options.lister = [&](std::vector<ProcessEntry>& out) {
    ++listed;
    out = {{1, 0, kServiceImageName}};
    return true;
  };
  ServiceClient client(options);
  ASSERT_TRUE(client.SetPort(server.port()).ok());
  auto* first = client.GetAPIClient();
  ASSERT_NE(first, nullptr);
  // The same pointer and a count still at 1 show that a kept client is returned without another
  // look at the process list.
  EXPECT_EQ(client.GetAPIClient(), first);
  EXPECT_EQ(listed, 1);
  client.Close();
  EXPECT_FALSE(client.HasChannel());
  // Close ended the client that the first pointer refers to, so the new one is compared with null
  // and not with the old address. The count of 2 shows that it was made afresh.
  EXPECT_NE(client.GetAPIClient(), nullptr);
  EXPECT_EQ(listed, 2);
}

// 0 and 65536 lie just outside the accepted range and 65535 is its last value. The kept text has
// the colon in front, ready to follow a host name.
TEST(ServiceClient, PortBounds) {
  ServiceClient client;
  EXPECT_EQ(client.SetPort(0).message(), "port number must be between 0 and 65535");
  EXPECT_FALSE(client.SetPort(65536).ok());
  EXPECT_FALSE(client.SetPort(-5).ok());
  EXPECT_TRUE(client.SetPort(65535).ok());
  EXPECT_EQ(client.PortText(), ":65535");
}

// The first row has two faults, no service and an unknown format, and expects the service text;
// that fixes the order of the checks. The second row removes the first fault, so the format error
// shows. Accepted formats print nothing.
TEST(CommonCheck, LivenessFirstThenTheFormat) {
  TestKalvoServer server;
  struct Case {
    bool running;
    std::string format;
    std::uint32_t code;
    std::string line;
  };
  const Case cases[] = {
      {false, "xml", 9, "List physical drive failed: KALVO service is not running\n"},
      {true, "xml", 9, "List physical drive failed: output format 'xml' not supported\n"},
      {true, "json", 0, ""},
      {true, "default", 0, ""},
  };
  for (const Case& c : cases) {
    ServiceClient client(WithLister(Listing(c.running ? std::vector<std::string>{kServiceImageName}
                                                      : std::vector<std::string>{})));
    ASSERT_TRUE(client.SetPort(server.port()).ok());
    std::ostringstream out, err;
    kvoutput::Output output{out, err, c.format};
    auto status = CommonCheck(output, {"physical_drive", "list"}, client);
    EXPECT_EQ(status.code(), c.code) << c.format;
    EXPECT_EQ(err.str(), c.line);
  }
}

// The replies are deliberately unsorted, 3 before 0 and "b" before "a", so a helper that sorted
// them would fail. The drive group request is refused, and its helper gives an empty list.
TEST(IdHelpers, ListsInOrderAndEmptyOnFailure) {
  TestKalvoServer server;
  ::kvapi::PhysicalDriveListIDReply pds;
  pds.add_pd_ids(3);
  pds.add_pd_ids(0);
  server.Reply("PhysicalDriveListID", pds);
  ::kvapi::NVMeDriveListPathReply paths;
  paths.add_nvme_paths("\\\\?\\pci#b");
  paths.add_nvme_paths("\\\\?\\pci#a");
  server.Reply("NVMeDriveListPath", paths);
  ::kvapi::VirtualDriveListIDReply vds;
  vds.add_vd_ids(1);
  server.Reply("VirtualDriveListID", vds);
  server.Fail("DriveGroupListID", grpc::StatusCode::UNAVAILABLE, "Service not activated");

  ServiceClient client(WithLister(Listing({kServiceImageName})));
  ASSERT_TRUE(client.SetPort(server.port()).ok());
  EXPECT_EQ(client.GetExistPDIDs(), (std::vector<std::string>{"3", "0"}));
  EXPECT_EQ(client.GetAvailableNVMes(), (std::vector<std::string>{"\\\\?\\pci#b", "\\\\?\\pci#a"}));
  EXPECT_EQ(client.GetExistVDIDs(2), std::vector<std::string>{"1"});
  // Shows that the argument 2 reached the request; at(0) throws, and so fails the test, if no such
  // request was recorded.
  EXPECT_EQ(server.RequestsOf<::kvapi::VirtualDriveListIDRequest>("VirtualDriveListID").at(0).dg_id(), 2u);
  EXPECT_TRUE(client.GetExistDGIDs().empty());
}

// 2 and 7 failed. From 0, 2, 5, 7, 2 both copies of 2 go as well as the 7, and 0 and 5 stay in
// their order.
TEST(IdHelpers, FilterFailedIds) {
  std::vector<::kvapi::FailedIDStatus> failed(2);
  failed[0].set_id(2);
  failed[1].set_id(7);
  EXPECT_EQ(FilterFailedIds({0, 2, 5, 7, 2}, failed), (std::vector<std::uint32_t>{0, 5}));
}

// Write puts the catalogue under the fixture's sysroot. A test that has not called it yet has no
// catalogue file, which the error test uses for its first case.
class CatalogueTest : public kalvo::testing::SysrootTest {
 protected:
  void Write(const std::string& text) { sysroot_.write(sysroot_.c("Program Files/Morvane/l10n/en-us.json"), text); }
};

// Code 10007 occurs under two keys. "mv.raid.pd.b" stands first in the file but "mv.raid.pd.a" is
// first in byte order, so the entry with "first" and "warning" wins. The extra field once_event
// does no harm.
TEST_F(CatalogueTest, EntriesByCodeAndTheFirstKeyWinsACode) {
  Write(R"({"mv.raid.pd.b":{"code":10007,"severity":"info","messages":{"0":"second"}},
            "mv.raid.pd.a":{"code":10007,"severity":"warning","messages":{"0":"first"}},
            "mv.raid.dg.x":{"code":20000,"severity":"fatal","once_event":true,"messages":{"0":"m0","1":"m1"}}})");
  std::map<std::string, KalvoEvent> map;
  ASSERT_TRUE(GetEventL10nMap(map).ok());
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("10007").messages.at("0"), "first");
  EXPECT_EQ(map.at("10007").severity, "warning");
  EXPECT_EQ(map.at("20000").messages.size(), 2u);
}

// Three ways to fail: no file, valid JSON whose code is not a number, and JSON cut off in the
// middle. The map is checked at the end, so none of them may leave an entry behind.
TEST_F(CatalogueTest, MissingOrMalformedIsAnError) {
  std::map<std::string, KalvoEvent> map;
  EXPECT_EQ(GetEventL10nMap(map).code(), 2u);
  Write("{\"mv.raid.x\": {\"code\": \"ten\"}}");
  EXPECT_EQ(GetEventL10nMap(map).code(), 2u);
  Write("[1, 2");
  EXPECT_EQ(GetEventL10nMap(map).code(), 2u);
  EXPECT_TRUE(map.empty());
}

TEST(Texts, ParseAndReplaceAndNumaNodes) {
  const std::map<std::string, std::string> values{{"pd_id", "3"}, {"b", "B"}};
  EXPECT_EQ(ParseAndReplace("PD ${pd_id} and ${pd_id} again", values), "PD 3 and 3 again");
  EXPECT_EQ(ParseAndReplace("${missing} stays", values), "${missing} stays");
  EXPECT_EQ(ParseAndReplace("${pd_\nid} spans lines", values), "${pd_\nid} spans lines");
  // The shortest match is the inner "${b}", which becomes "B"; the "${a" before it is left as
  // plain text.
  EXPECT_EQ(ParseAndReplace("${a${b}", values), "${aB");
  EXPECT_EQ(ParseAndReplace("", values), "");
  EXPECT_EQ(NumaNodeStr(-1), "N/A");
  EXPECT_EQ(NumaNodeStr(0), "0");
}

}  // namespace
}  // namespace kalvoctl::kvapi
