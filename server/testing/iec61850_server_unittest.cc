// IEC 61850 devices in the whole server, built in-process from its SQLite
// configuration, against the scripted MMS server: association and report
// control blocks, the browsable model through the root node manager, report
// values on a model node, commands, RCB objects managed while the device
// runs, and a disable that does not wait for a stalled server.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/node_id.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"
#include "mms/testing/iec61850_scripts.h"
#include "mms/testing/scripted_mms_server.h"
#include "server/device/iec61850/device.h"
#include "server/device/iec61850/iec61850_test_util.h"
#include "server/node_managers/root_node_manager.h"
#include "server/server.h"
#include "server/testing/in_process_server.h"

namespace iec61850 {
namespace {

namespace id = scada::id;
using scada::NodeId;
using std::chrono::milliseconds;

const NodeId kServerDeviceId(1, 17);
// An upper limit for a loaded machine; each wait ends as soon as its condition holds.
constexpr milliseconds kServerWait{30000};

// Directory, report control block and control requests of one server.
mms_testing::RequestHandler ServerScript() {
  // Each part answers one kind of request, and the handler below picks the part. It captures them
  // by value because it outlives this function.
  auto directory = test_util::DirectoryServer();
  auto rcb = mms_testing::RcbServer(
      "rid", "LD1/LLN0$ds",
      {{"LD1", "GGIO1$ST$Ind1"}, {"LD1", "GGIO1$MX$AnIn1"}});
  auto control = mms_testing::ControlServer(mms_testing::Int8(4), false, "");
  return [=](const mms_testing::Request& r) {
    // The service tag alone settles directory requests and, further down, those tagged 0xAC. Reads
    // and writes need a look at the name they address.
    if (r.service == 0xA1) return directory(r);
    const std::string pdu(r.pdu.begin(), r.pdu.end());
    // Report control blocks and control objects are read and written with the same services, but
    // the object's name stands as plain text in the request. "brcb01$RptEna" contains "$RptEna"
    // and goes to the report script, while "CSWI1$CO$Pos$Oper" matches none of the names and falls
    // through to the control script.
    for (const char* name : {"$RptID", "$RptEna", "$Resv", "$GI"}) {
      if (pdu.find(name) != std::string::npos) return rcb(r);
    }
    if (r.service == 0xAC) return rcb(r);
    return control(r);
  };
}

// Service tags by which the tests count the requests that reached the scripted server.
constexpr uint8_t kRead = 0xA4;
constexpr uint8_t kWrite = 0xA5;

class Iec61850ServerTest : public testing::Test {
 protected:
  // Creates the two device tables and the device's row. It has to run before the server starts,
  // and before any row is written to the "RCB" table.
  void Configure(int port) {
    // Typed as the server types its columns: untyped ones would not
    // survive its schema check.
    fixture_.ExecuteConfigurationSql(
        "CREATE TABLE \"Iec61850DeviceType\"(ID INTEGER PRIMARY KEY, "
        "ParentNS INTEGER, ParentID INTEGER, DisplayName TEXT, "
        "\"Disabled\" INTEGER, \"Host\" TEXT, \"Port\" INTEGER);"
        "CREATE TABLE \"RCB\"(ID INTEGER PRIMARY KEY, ParentNS INTEGER, "
        "ParentID INTEGER, DisplayName TEXT, \"Address\" TEXT);");
    // The column values are SQL text, so strings carry their own quotes and numbers do not.
    fixture_.WriteConfigurationRow(
        "Iec61850DeviceType", kServerDeviceId, id::Devices, "ied",
        {{"Disabled", "0"},
         {"Host", "'127.0.0.1'"},
         {"Port", std::to_string(port)}});
  }

  RootNodeManager& Root() { return fixture_.server()->root_node_manager(); }

  // Null when the node is missing or is not a Device, so the tests check it once before they use
  // it.
  Device* device() {
    return dynamic_cast<Device*>(
        fixture_.server()->address_space().GetNode(kServerDeviceId));
  }

  NodeId ModelId() const {
    return scada::MakeNestedNodeId(kServerDeviceId, "Model");
  }
  // Model nodes are named by their path below "Model", for example "LD1/GGIO1$MX$AnIn1".
  NodeId PathId(const std::string& path) const {
    return scada::MakeNestedNodeId(ModelId(), path);
  }

  template <class Call>
  scada::Status Await(Call&& call) {
    // Passes `call` a completion function and runs the io thread until it is called. If that does
    // not happen in time, the expectation fails and the pending status is returned.
    scada::Status result = scada::StatusCode::Good_Pending;
    bool done = false;
    call([&](scada::Status status) {
      result = status;
      done = true;
    });
    EXPECT_TRUE(fixture_.RunUntil([&] { return done; }, kServerWait));
    return result;
  }

  scada::Status Modify(const NodeId& node_id, scada::Variant value) {
    return Await([&](auto done) {
      Root().ModifyNodes(
          {{node_id, scada::NodeAttributes().SetValue(std::move(value))}},
          scada::Caller::Server(),
          [done](scada::Status&& status, std::vector<scada::Status>&& r) {
            // A call can succeed as a whole while its one node is refused, so the node's own
            // status is preferred. The overall status is used when the call failed or brought no
            // results.
            done(status.good() && !r.empty() ? r[0] : status);
          });
    });
  }

  InProcessServer fixture_;
};

TEST_F(Iec61850ServerTest, ConfiguredDeviceServesItsModel) {
  mms_testing::ScriptedMmsServer server;
  // The script is in place before the server starts, so the device's first request already finds
  // it.
  server.set_request_handler(ServerScript());
  Configure(server.port());
  fixture_.WriteConfigurationRow("RCB", NodeId(1, 18), kServerDeviceId,
                                 "brcb01",
                                 {{"Address", "'LD1/LLN0$BR$brcb01'"}});
  fixture_.Start();
  ASSERT_TRUE(device());

  // Online, with the configured block enabled.
  ASSERT_TRUE(fixture_.RunUntil([&] { return device()->online(); },
                                kServerWait));
  // The enabling write follows the association, so being online does not yet mean that it was
  // sent.
  ASSERT_TRUE(fixture_.RunUntil(
      [&] {
        return CountRequests(server, kWrite, "brcb01$RptEna") >= 1;
      },
      kServerWait));

  // Browsing the Model lists the server's logical devices.
  std::vector<scada::BrowseResult> results;
  EXPECT_TRUE(Await([&](auto done) {
                Root().Browse({{ModelId(), scada::BrowseDirection::Forward,
                                id::Organizes, false}},
                              [&, done](scada::Status&& status,
                                        std::vector<scada::BrowseResult>&& r) {
                                // The results are stored before the completion is signalled,
                                // because the wait ends on that signal.
                                results = std::move(r);
                                done(status);
                              });
              }).good());
  ASSERT_EQ(results.size(), 1u);
  std::vector<NodeId> children;
  for (const auto& reference : results[0].references)
    children.push_back(reference.node_id);
  // Compares the order as well as the ids.
  EXPECT_EQ(children, (std::vector<NodeId>{PathId("LD1"), PathId("LD2")}));

  // A monitored item on a model node gets the report's value.
  std::vector<scada::DataValue> values;
  auto item = Root().CreateMonitoredItem(
      {PathId("LD1/GGIO1$MX$AnIn1"), scada::AttributeId::VALUE}, {});
  ASSERT_TRUE(item);
  item->set_data_change_handler(
      [&](const scada::DataValue& value) { values.push_back(value); });
  item->Subscribe();
  // Lets the io thread handle work left by the subscription before the report is sent.
  fixture_.Poll();
  using mms_testing::Bits;
  // The report names the id "rid" that the script gives its control block, which ties it to the
  // block the device enabled.
  ASSERT_TRUE(server.SendMms(mms_testing::RptReport(
      {mms_testing::VStr("rid"), Bits(10, 0), Bits(2, 0x40),
       mms_testing::Hex("87 05 08 40 20 00 00")})));
  ASSERT_TRUE(fixture_.RunUntil(
      [&] {
        // Looks at the latest value, since the item may have delivered others before the report
        // came in.
        return !values.empty() && values.back().value == scada::Variant(2.5);
      },
      kServerWait));

  // Select, then operate: written to the server as SBOw and Oper.
  for (const NodeId& method : {id::Select, id::Operate}) {
    EXPECT_EQ(Await([&](auto done) {
                Root().Call(PathId("LD1/CSWI1$CO$Pos"), method,
                            {scada::Variant(true)}, id::RootUser,
                            [done](scada::Status&& s) { done(s); });
              }).code(),
              scada::StatusCode::Good);
  }
  // Exactly one write of each kind shows that no command was sent twice.
  EXPECT_EQ(CountRequests(server, kWrite, "CSWI1$CO$Pos$SBOw"), 1);
  EXPECT_EQ(CountRequests(server, kWrite, "CSWI1$CO$Pos$Oper"), 1);

  // RCB objects added, changed and deleted while the device runs.
  NodeId rcb;
  EXPECT_TRUE(Await([&](auto done) {
                // The null id leaves the choice to the server; the callback tells which id the new
                // object got.
                Root().CreateNode(
                    NodeId(), kServerDeviceId, scada::NodeClass::Object,
                    id::RCB, scada::NodeAttributes().SetDisplayName(u"urcb"),
                    scada::Caller::Server(),
                    [&, done](scada::Status&& s, const NodeId& node_id) {
                      rcb = node_id;
                      done(s);
                    });
              }).good());
  // The block's address is a child node of the RCB object, and writing its value is what gives the
  // running device a block to enable.
  const NodeId address = scada::MakeNestedNodeId(rcb, "Address");
  EXPECT_TRUE(Modify(address, scada::Variant("LD1/LLN0$RP$urcb01")).good());
  // Enabling and disabling both write RptEna, so the count for one block is 1 once it is enabled
  // and 2 once it is disabled again.
  ASSERT_TRUE(fixture_.RunUntil(
      [&] { return CountRequests(server, kWrite, "urcb01$RptEna") == 1; },
      kServerWait));
  EXPECT_EQ(CountRequests(server, kRead, "urcb01$RptID"), 1);
  EXPECT_TRUE(Modify(address, scada::Variant("LD1/LLN0$RP$urcb02")).good());
  // Disabled, then the new one enabled.
  ASSERT_TRUE(fixture_.RunUntil(
      [&] {
        return CountRequests(server, kWrite, "urcb01$RptEna") == 2 &&
               CountRequests(server, kWrite, "urcb02$RptEna") == 1;
      },
      kServerWait));
  // Deleting the object has to disable its block on the server too, which shows as the second
  // RptEna write for urcb02.
  EXPECT_TRUE(Await([&](auto done) {
                Root().DeleteNode(rcb, false, scada::Caller::Server(),
                                  [done](scada::Status&& s,
                                         std::vector<NodeId>&&) { done(s); });
              }).good());
  ASSERT_TRUE(fixture_.RunUntil(
      [&] { return CountRequests(server, kWrite, "urcb02$RptEna") == 2; },
      kServerWait));

  // The server goes away: offline, and the item hears it.
  server.Close();
  ASSERT_TRUE(fixture_.RunUntil([&] { return !device()->online(); },
                                kServerWait));
  ASSERT_FALSE(values.empty());
  // The item hears of the loss through the qualifier of a further value.
  EXPECT_TRUE(values.back().qualifier & scada::qualifier::OFFLINE);
  // The item's handler writes to the local `values`, so the item is released first.
  item.reset();
}

TEST_F(Iec61850ServerTest, DisablingADeviceWhoseServerStallsIsPrompt) {
  mms_testing::ScriptedMmsServer server;
  // The server accepts the connection but leaves the association hanging, so the device stays in
  // the middle of connecting.
  server.set_association(mms_testing::Association::kStallSession);
  Configure(server.port());
  fixture_.Start();
  ASSERT_TRUE(device());
  // Disabling must meet a connection already under way. WaitConnected() blocks this thread, so it
  // gets 1 ms at a time and the io thread's work runs in between.
  ASSERT_TRUE(fixture_.RunUntil(
      [&] { return server.WaitConnected(milliseconds(1)); }, kServerWait));

  const auto start = std::chrono::steady_clock::now();
  // Await() returns when the change is reported complete, so the time measured covers the whole
  // disable.
  EXPECT_TRUE(
      Modify(scada::MakeNestedNodeId(kServerDeviceId, "Disabled"), true)
          .good());
  // Waiting for the stalled association would take its 10 s time-out; a
  // loaded machine disables well within 8 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_FALSE(device()->started());
  EXPECT_FALSE(device()->online());
}

}  // namespace
}  // namespace iec61850
