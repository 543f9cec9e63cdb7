/*
 * Checks how attribute reads, writes and method calls are answered from the nodes themselves or
 * passed to a service that a node carries. The fixture builds a folder with a plain variable and a
 * node backed by two fakes. The fake attribute service holds back read callbacks, so a test first
 * issues a read, then answers it through the stored callback when and on whichever thread it
 * likes. Fake writes and calls complete at once.
 */
#include "core/services/attribute_service_impl.h"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/method_service.h"
#include "core/scada_node_ids.h"
#include "core/services/method_service_impl.h"
#include "core/services/test_model.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"

namespace scada {
namespace {

using test::N;

// Gives small fixed instants, far from the current time, so a stored timestamp cannot be mistaken
// for one the service took from the clock.
base::Time T(int64_t micros) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(micros));
}

// Repeats the value of a constant that is local to the service's source file and cannot be named
// from here. The two have to change together.
constexpr StatusCode kNotSupported = static_cast<StatusCode>(0x8020);

// Keeps every request for the test to answer.
class FakeAttributeService : public AttributeService {
 public:
  // Entry i of `reads` belongs to entry i of `read_callbacks`, as long as a test does not clear
  // just one of the lists.
  void Read(const std::vector<ReadValueId>& value_ids,
            ReadCallback callback) override {
    reads.push_back(value_ids);
    read_callbacks.push_back(std::move(callback));
  }
  // Answers before returning, unlike `Read`, so a test can check the status right after the call.
  // Only the node id is recorded.
  void Write(const WriteValue& value, const Caller& caller,
             StatusCallback callback) override {
    written_ids.push_back(value.node_id);
    callback(StatusCode::Good);
  }

  std::vector<std::vector<ReadValueId>> reads;
  std::vector<ReadCallback> read_callbacks;
  std::vector<NodeId> written_ids;
};

class FakeMethodService : public MethodService {
 public:
  void Call(const NodeId& node_id, const NodeId& method_id,
            const std::vector<Variant>& arguments, const NodeId& user_id,
            StatusCallback callback) override {
    calls.push_back({node_id, method_id, arguments, user_id});
    callback(StatusCode::Good);
  }

  // Holds copies, because the arguments arrive by reference and may be gone by the time the test
  // looks at them.
  struct Recorded {
    NodeId node_id;
    NodeId method_id;
    std::vector<Variant> arguments;
    NodeId user_id;
  };
  std::vector<Recorded> calls;
};

// A node that serves the nodes nested below it, as a device model does.
class ServingObject : public GenericObject {
 public:
  // Both services are borrowed and have to outlive any request made through this node. Either may
  // be null, which means that the node has no such service.
  ServingObject(NodeId id, AttributeService* attributes, MethodService* methods)
      : GenericObject(std::move(id), QualifiedName("Serving"), {}),
        attributes_(attributes),
        methods_(methods) {}

  AttributeService* GetAttributeService() override { return attributes_; }
  MethodService* GetMethodService() override { return methods_; }

 private:
  AttributeService* const attributes_;
  MethodService* const methods_;
};

struct ReadResult {
  Status status;
  std::vector<DataValue> values;
  // Set only by tests that care where the callback ran; the others leave the default id, which
  // stands for no thread.
  std::thread::id thread;
};

class AttributeServiceImplTest : public ::testing::Test {
 protected:
  AttributeServiceImplTest() {
    model_.AddObject(N(5000), "Folder", id::FolderType, id::ObjectsFolder,
                     id::Organizes);
    variable_ = &model_.AddVariable(N(5001), "Var", id::BaseVariableType,
                                    N(5000), id::Organizes);
    // Source and server time differ on purpose, and neither is the current time.
    variable_->SetValue(DataValue(Variant(1.5), 0x40, T(7), T(9)));
    // The address space owns the node; `serving_` only points to it.
    serving_ = model_.address_space().AddNode(
        std::make_unique<ServingObject>(N(5002), &delegate_, &methods_));
    model_.Link(id::Organizes, N(5000), N(5002));
  }

  // Meant for requests that complete before `service_.Read` returns. The callback refers to the
  // local `result`, so one that ran later would write to a dead variable. Tests with delegated ids
  // therefore call the service directly and keep the result in their own scope.
  std::optional<ReadResult> Read(std::vector<ReadValueId> ids) {
    std::optional<ReadResult> result;
    service_.Read(ids, [&](Status&& status, std::vector<DataValue>&& values) {
      EXPECT_FALSE(result.has_value()) << "completed twice";
      result =
          ReadResult{status, std::move(values), std::this_thread::get_id()};
    });
    return result;
  }

  test::TestModel model_;
  FakeAttributeService delegate_;
  FakeMethodService methods_;
  // Has to stay below `model_`: members are initialised in declaration order, and the service
  // keeps a reference to the model's address space.
  AttributeServiceImpl service_{{model_.address_space()}};
  GenericVariable* variable_ = nullptr;
  ServingObject* serving_ = nullptr;
};

TEST_F(AttributeServiceImplTest, EmptyRequestCompletesAtOnce) {
  auto result = Read({});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, StatusCode::Good);
  EXPECT_TRUE(result->values.empty());
}

TEST_F(AttributeServiceImplTest, ReadsAttributesByNodeClass) {
  auto& standard = model_.standard();
  // A variable type with a default value and a data type.
  standard.property_type.set_default_value(Variant(int32_t{3}));
  using A = AttributeId;
  // Two failures are kept apart: an existing node without the attribute gives `kNotSupported`,
  // while an id that leads to no node, or leaves a rest that nobody serves, gives Bad_WrongNodeId.
  // The value is EMPTY in both.
  struct Case {
    NodeId node_id;
    AttributeId attribute;
    Variant value;
    StatusCode status;
  } cases[] = {
      {N(5000), A::NODE_CLASS, int32_t{1}, StatusCode::Good},
      {N(5000), A::BROWSE_NAME, QualifiedName("Folder"), StatusCode::Good},
      // An empty display name reads as the browse name.
      {N(5000), A::DISPLAY_NAME, LocalizedText(u"Folder"), StatusCode::Good},
      {N(5000), A::VALUE, {}, kNotSupported},
      {N(5000), A::DATA_TYPE, {}, kNotSupported},
      {N(5001), A::NODE_CLASS, int32_t{2}, StatusCode::Good},
      {N(5001), A::DATA_TYPE, id::Double, StatusCode::Good},
      {N(5001), A::EVENT_NOTIFIER, {}, kNotSupported},
      {id::PropertyType, A::NODE_CLASS, int32_t{16}, StatusCode::Good},
      {id::PropertyType, A::VALUE, int32_t{3}, StatusCode::Good},
      {id::PropertyType, A::DATA_TYPE, id::BaseDataType, StatusCode::Good},
      {id::FolderType, A::VALUE, {}, kNotSupported},
      {id::Organizes, A::DATA_TYPE, {}, kNotSupported},
      {id::Double, A::VALUE, {}, kNotSupported},
      {id::Double, A::EVENT_NOTIFIER, {}, kNotSupported},
      {N(5999), A::NODE_CLASS, {}, StatusCode::Bad_WrongNodeId},
      // A nested id through real children reads the child.
      {MakeNestedNodeId(N(5000), "Var"), A::DATA_TYPE, id::Double,
       StatusCode::Good},
      // A rest that no child resolves, on a node without a service.
      {MakeNestedNodeId(N(5000), "Var!Missing"),
       A::VALUE,
       {},
       StatusCode::Bad_WrongNodeId},
  };
  std::vector<ReadValueId> ids;
  // All cases go out in one request, so this also checks that value i of the reply belongs to id
  // i.
  for (const Case& c : cases) ids.push_back({c.node_id, c.attribute});

  // Brackets the call with two clock readings, since the service stamps its values with the
  // current time and the exact instant is unknown.
  base::Time before = base::Time::Now();
  auto result = Read(ids);
  base::Time after = base::Time::Now();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, StatusCode::Good);
  ASSERT_EQ(result->values.size(), std::size(cases));
  EXPECT_TRUE(delegate_.reads.empty());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const DataValue& value = result->values[i];
    SCOPED_TRACE(cases[i].node_id.ToString() + " attribute " +
                 std::to_string(static_cast<int>(cases[i].attribute)));
    EXPECT_EQ(value.value, cases[i].value);
    EXPECT_EQ(value.status_code, cases[i].status);
    EXPECT_EQ(value.qualifier, 0u);
    EXPECT_GE(value.server_time, before);
    EXPECT_LE(value.server_time, after);
    if (value.status_code == StatusCode::Good) {
      // The service reads the clock once for each value it makes and uses that instant for both
      // times, so they are equal and not merely close.
      EXPECT_EQ(value.source_time, value.server_time);
    } else {
      EXPECT_TRUE(value.source_time.is_null());
    }
  }
}

// A variable's value is passed on as stored, bad status included, and is not stamped anew as the
// other attributes are. Qualifier 0x80 and times 11 and 12 must therefore come back unchanged.
TEST_F(AttributeServiceImplTest, VariableValueKeepsItsOwnTimesAndStatus) {
  DataValue stored(Variant(2.5), 0x80, T(11), T(12));
  stored.status_code = StatusCode::Bad_Disconnected;
  variable_->SetValue(stored);
  auto result = Read({{N(5001), AttributeId::VALUE}});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->values.size(), 1u);
  EXPECT_EQ(result->values[0], stored);
}

TEST_F(AttributeServiceImplTest, NestedReadsGoToTheOwnersServiceInOrder) {
  NodeId a = MakeNestedNodeId(N(5002), "LD!A");
  NodeId b = MakeNestedNodeId(N(5002), "LD!B");
  std::optional<ReadResult> result;
  // Positions 0 and 2 lead to the serving node with a rest and are queued with their indices;
  // position 1 is answered locally. The delegate thus sees two ids, and its values 0 and 1 go back
  // to places 0 and 2.
  service_.Read({{a, AttributeId::VALUE},
                 {N(5001), AttributeId::NODE_CLASS},
                 {b, AttributeId::DISPLAY_NAME}},
                [&](Status&& status, std::vector<DataValue>&& values) {
                  result = ReadResult{status, std::move(values), {}};
                });
  ASSERT_EQ(delegate_.reads.size(), 1u);
  EXPECT_EQ(delegate_.reads[0],
            (std::vector<ReadValueId>{{a, AttributeId::VALUE},
                                      {b, AttributeId::DISPLAY_NAME}}));
  // The local value is already known, but the reply waits until the delegate has answered.
  EXPECT_FALSE(result);

  DataValue first(Variant(int32_t{1}), 0, {}, {});
  DataValue second(Variant(int32_t{2}), 0, {}, {});
  delegate_.read_callbacks[0](StatusCode::Good, {first, second});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, StatusCode::Good);
  ASSERT_EQ(result->values.size(), 3u);
  EXPECT_EQ(result->values[0], first);
  EXPECT_EQ(result->values[1].value, Variant(int32_t{2}));
  EXPECT_EQ(result->values[2], second);
}

TEST_F(AttributeServiceImplTest, DelegateFailuresStayWithTheirValues) {
  NodeId a = MakeNestedNodeId(N(5002), "A");
  NodeId b = MakeNestedNodeId(N(5002), "B");
  // A bad delegate status is copied to each position that was delegated. With a Good status, each
  // position beyond the delivered values keeps the code set before delegation.
  struct Case {
    const char* what;
    Status status;
    std::vector<DataValue> delivered;
    StatusCode expected_a;
    StatusCode expected_b;
  } cases[] = {
      {"bad request",
       StatusCode::Bad_Disconnected,
       {},
       StatusCode::Bad_Disconnected,
       StatusCode::Bad_Disconnected},
      // A Good answer with fewer values than asked: only the delivered
      // position is taken, the other keeps its placeholder.
      {"short answer",
       StatusCode::Good,
       {DataValue(Variant(1.0), 0, {}, {})},
       StatusCode::Good,
       StatusCode::Bad_WrongNodeId},
      {"empty answer",
       StatusCode::Good,
       {},
       StatusCode::Bad_WrongNodeId,
       StatusCode::Bad_WrongNodeId},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes index 0 the callback of this round. `reads` keeps growing, but this test does not look
    // at it.
    delegate_.read_callbacks.clear();
    std::optional<ReadResult> result;
    service_.Read({{a, AttributeId::VALUE}, {b, AttributeId::VALUE}},
                  [&](Status&& status, std::vector<DataValue>&& values) {
                    result = ReadResult{status, std::move(values), {}};
                  });
    ASSERT_EQ(delegate_.read_callbacks.size(), 1u);
    // Taken after the request and before the answer. The error value is made when the answer
    // arrives, so its server time cannot be earlier than this.
    base::Time before = base::Time::Now();
    // The status is copied because it is checked again below, while the delivered values are used
    // only once and can be moved.
    delegate_.read_callbacks[0](Status(c.status), std::move(c.delivered));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, StatusCode::Good);
    ASSERT_EQ(result->values.size(), 2u);
    EXPECT_EQ(result->values[0].status_code, c.expected_a);
    EXPECT_EQ(result->values[1].status_code, c.expected_b);
    if (c.status.bad()) {
      EXPECT_TRUE(result->values[0].value.is_null());
      EXPECT_TRUE(result->values[0].source_time.is_null());
      EXPECT_GE(result->values[0].server_time, before);
    }
  }
}

TEST_F(AttributeServiceImplTest, CallbackRunsOnTheLastCompletionsThread) {
  // A second service is needed because reads are grouped by service pointer. Two nodes sharing one
  // fake would give a single request and a single completion.
  FakeAttributeService other;
  model_.address_space().AddNode(
      std::make_unique<ServingObject>(N(5003), &other, nullptr));
  std::optional<ReadResult> result;
  service_.Read({{MakeNestedNodeId(N(5002), "A"), AttributeId::VALUE},
                 {MakeNestedNodeId(N(5003), "B"), AttributeId::VALUE}},
                [&](Status&& status, std::vector<DataValue>&& values) {
                  // The pending count starts at 2. The first completion lowers it to 1 and stays
                  // silent; the second takes it to 0 and runs this callback, so a second run would
                  // be an error.
                  ASSERT_FALSE(result);
                  result = ReadResult{status, std::move(values),
                                      std::this_thread::get_id()};
                });
  ASSERT_EQ(delegate_.read_callbacks.size(), 1u);
  ASSERT_EQ(other.read_callbacks.size(), 1u);

  // Both delegates answer at once from threads of their own.
  std::thread first([&] {
    delegate_.read_callbacks[0](StatusCode::Good,
                                {DataValue(Variant(1.0), 0, {}, {})});
  });
  std::thread second([&] {
    other.read_callbacks[0](StatusCode::Good,
                            {DataValue(Variant(2.0), 0, {}, {})});
  });
  // The ids have to be read before `join`, after which a thread object no longer reports the id of
  // its thread. The joins also make it valid to read `result` here, as it was written on one of
  // the two threads.
  std::thread::id first_id = first.get_id();
  std::thread::id second_id = second.get_id();
  first.join();
  second.join();

  ASSERT_TRUE(result);
  // Either thread may finish last, so both ids are accepted, but the test's own thread is not.
  EXPECT_TRUE(result->thread == first_id || result->thread == second_id);
  EXPECT_EQ(result->values[0].value, Variant(1.0));
  EXPECT_EQ(result->values[1].value, Variant(2.0));
}

TEST_F(AttributeServiceImplTest, WriteGoesOnlyToANodesOwnService) {
  // An existing node without a service and a missing node fail with the same code. Unlike a read,
  // a write to N(5002) itself is delegated too, since writing does not depend on a rest being left
  // over.
  struct Case {
    NodeId node_id;
    Status expected;
    bool delegated;
  } cases[] = {
      {N(5001), StatusCode::Bad_WrongNodeId, false},
      {N(5999), StatusCode::Bad_WrongNodeId, false},
      {N(5002), StatusCode::Good, true},
      {MakeNestedNodeId(N(5002), "X!Y"), StatusCode::Good, true},
  };
  for (const Case& c : cases) {
    delegate_.written_ids.clear();
    std::optional<Status> status;
    WriteValue value{c.node_id, AttributeId::VALUE, Variant(1.0)};
    service_.Write(value, Caller(), [&](Status&& s) { status = s; });
    ASSERT_TRUE(status) << c.node_id.ToString();
    EXPECT_EQ(*status, c.expected) << c.node_id.ToString();
    EXPECT_EQ(delegate_.written_ids.size(), c.delegated ? 1u : 0u);
    if (c.delegated) {
      // The service receives the complete nested id, not just the part below its node.
      EXPECT_EQ(delegate_.written_ids[0], c.node_id);
    }
  }
}

TEST_F(AttributeServiceImplTest, CallGoesToTheNodesMethodService) {
  MethodServiceImpl methods(&model_.address_space());
  struct Case {
    NodeId node_id;
    Status expected;
  } cases[] = {
      {N(5999), StatusCode::Bad_WrongNodeId},
      {N(5001), StatusCode::Bad_WrongMethodId},
      {MakeNestedNodeId(N(5002), "Cmd"), StatusCode::Good},
  };
  for (const Case& c : cases) {
    std::optional<Status> status;
    // Method and user ids are different numbers, so swapping them on the way to the fake would
    // show in the checks below.
    methods.Call(c.node_id, N(7), {Variant(true)}, N(8),
                 [&](Status&& s) { status = s; });
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.expected) << c.node_id.ToString();
  }
  // One recorded call for three cases: the missing node and the node without a method service are
  // refused before the fake is reached.
  ASSERT_EQ(methods_.calls.size(), 1u);
  EXPECT_EQ(methods_.calls[0].node_id, MakeNestedNodeId(N(5002), "Cmd"));
  EXPECT_EQ(methods_.calls[0].method_id, N(7));
  EXPECT_EQ(methods_.calls[0].arguments, std::vector<Variant>{Variant(true)});
  EXPECT_EQ(methods_.calls[0].user_id, N(8));
}

}  // namespace
}  // namespace scada
