// `ServerNodeManager`: the node manager that owns every node of the
// server's address space (standard nodes, the type model, all configured
// nodes). It builds and owns the components that do the work (node factory,
// attribute, method and view services), turns the configuration database
// into a running address space at start-up, and moves every service entry
// onto the io thread: a call made on the io thread runs inside the call, a
// call from another thread (an OPC UA stack thread) is posted and its
// callback runs later on the io thread.
//
// Owned by the `Server`, which adds it to the `RootNodeManager`. Startup and
// Shutdown run on the thread that runs (or ran) the io_context, before it
// runs and after it stopped. Tasks hold a plain pointer to this manager: the
// io_context stops before the manager is destroyed, and tasks still queued
// then are dropped without running.

#ifndef SERVER_NODE_MANAGERS_SERVER_NODE_MANAGER_H_
#define SERVER_NODE_MANAGERS_SERVER_NODE_MANAGER_H_

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/tick_clock.h"
#include "core/services/attribute_service_impl.h"
#include "core/services/method_service_impl.h"
#include "core/services/view_service_impl.h"
#include "server/interfaces/data_item_delegate.h"
#include "server/interfaces/login_gate.h"
#include "server/interfaces/user_rights.h"
#include "server/logging/due_warnings.h"
#include "server/logging/log.h"
#include "server/logging/log_rate_limiter.h"
#include "server/node_managers/alias_manager.h"
#include "server/node_managers/directory_tree.h"
#include "server/node_managers/event_notifier_impl.h"
#include "server/node_managers/node_factory_impl.h"
#include "server/node_managers/node_manager.h"
#include "server/node_managers/server_monitored_item_service.h"
#include "server/node_managers/variable_value_storage_impl.h"
#include "server/storage/configuration/table_model.h"

class AddressSpaceImpl;
class ConfigurationDatabase;
class PasswordStorage;
class ServerEventManager;

namespace net {
class TransportFactory;
}

struct ServerNodeManagerContext {
  boost::asio::io_context& io_context_;
  std::shared_ptr<AddressSpaceImpl> address_space_;
  std::shared_ptr<PasswordStorage> password_storage_;
  // This context keeps the database alive: the `Server` holds no other
  // lasting reference.
  std::shared_ptr<ConfigurationDatabase> configuration_database_;
  // Not owned; handed on to the node factory.
  net::TransportFactory* transport_factory_ = nullptr;
  // Not owned; outlives the manager. Null in tests that need no events:
  // events are then dropped and acknowledgements ignored.
  ServerEventManager* event_manager_ = nullptr;
  // The folder whose files the FileSystem folder shows; empty for none.
  base::FilePath file_system_directory_;
  // Not owned; every check of a stored password goes through it (the
  // server's login throttle). Null in tests: checked at once.
  LoginGate* login_gate_ = nullptr;
  // What the refusals of account changes are folded by; null: the
  // monotonic clock.
  const base::TickClock* tick_clock_ = nullptr;
};

class ServerNodeManager : private ServerNodeManagerContext,
                          public DataItemDelegate,
                          public NodeManager {
 public:
  explicit ServerNodeManager(const ServerNodeManagerContext& context);
  ~ServerNodeManager() override;

  ServerNodeManager(const ServerNodeManager&) = delete;
  ServerNodeManager& operator=(const ServerNodeManager&) = delete;

  // NodeManager. Startup builds the type model, registers and reads the
  // configuration tables, creates the configured nodes and references and
  // starts every node in dependency order. It throws on fatal errors: a
  // storage failure, a node constructor's error, or a loop of parents among
  // the records (std::runtime_error "Cycles"). Shutdown (once) writes the
  // last values, stops the event manager and shuts the nodes down in the
  // reverse of the start order; a node whose hook throws is logged and the
  // others still stop. It returns once every historical database has closed
  // its file.
  void Startup() override;
  void Shutdown() override;
  // Every node id.
  bool OwnsNode(const scada::NodeId& node_id) const override { return true; }

  // scada::MethodService:
  void Call(const scada::NodeId& node_id, const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override;

  // scada::ViewService. TranslateBrowsePath answers Bad at once; Subscribe
  // and Unsubscribe reach the view service on the caller's thread.
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override;
  void TranslateBrowsePath(
      const scada::NodeId& starting_node_id,
      const scada::RelativePath& relative_path,
      scada::TranslateBrowsePathCallback callback) override;
  void Subscribe(scada::ViewEvents& events) override;
  void Unsubscribe(scada::ViewEvents& events) override;

  // scada::NodeManagementService. A change is written to the configuration
  // database and then applied to the address space (a new node: made,
  // written, then started and announced); a refused step leaves both as
  // they were. An exception of a node, a hook or the database is logged
  // ("Node management error") and answered Bad. A change of an account
  // (see IsAccountNode) is made only for the server's own caller or a user
  // with full rights, and is then an Info line naming who made it ("Account
  // changed"); for anyone else, no one included, it is refused with
  // kAccountChangeRefused and a Warning. An item's Output or a
  // transmission's source that names an account is refused with
  // kAccountTargetRefused, whoever asks.
  void CreateNode(const scada::NodeId& requested_id,
                  const scada::NodeId& parent_id, scada::NodeClass node_class,
                  const scada::NodeId& type_definition_id,
                  scada::NodeAttributes attributes, const scada::Caller& caller,
                  scada::CreateNodeCallback callback) override;
  void ModifyNodes(
      const std::vector<std::pair<scada::NodeId, scada::NodeAttributes>>& nodes,
      const scada::Caller& caller,
      scada::ModifyNodesCallback callback) override;
  void DeleteNode(const scada::NodeId& node_id, bool return_dependencies,
                  const scada::Caller& caller,
                  scada::NodeIdsCallback callback) override;
  // The current password is checked through the login gate under the
  // caller's address, as a login of the target user is: a wrong one is a
  // failed login. A user may change its own password; another user's only
  // with full rights.
  void ChangePassword(const scada::NodeId& user_id,
                      const scada::LocalizedText& current_password,
                      const scada::LocalizedText& new_password,
                      const scada::Caller& caller,
                      scada::StatusCallback callback) override;
  void AddReference(const scada::NodeId& reference_type_id,
                    const scada::NodeId& source_id,
                    const scada::NodeId& target_id, const scada::Caller& caller,
                    scada::StatusCallback callback) override;
  void DeleteReference(const scada::NodeId& reference_type_id,
                       const scada::NodeId& source_id,
                       const scada::NodeId& target_id,
                       const scada::Caller& caller,
                       scada::StatusCallback callback) override;

  // scada::MonitoredItemService: never null. The item is made on the
  // caller's thread and subscribed on the io thread; its handlers run there.
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override;

  // For each of `ids`, which name no node: whether the monitored-item
  // service resolves it to a value to watch (`ResolvesValueName`). `done`
  // runs once, on the io thread; from any thread.
  void ResolveValueNames(std::vector<scada::NodeId> ids,
                         std::function<void(std::vector<bool>)> done);

  // scada::AttributeService:
  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override;
  void Write(const scada::WriteValue& value, const scada::Caller& caller,
             scada::StatusCallback callback) override;

  // scada::EventService:
  void Acknowledge(uint32_t acknowledge_id,
                   const scada::NodeId& user_id) override;

  // scada::HistoryService:
  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      scada::HistoryReadRawCallback callback) override;
  void HistoryReadEvents(const scada::NodeId& node_id, base::Time from,
                         base::Time to, const scada::EventFilter& filter,
                         scada::HistoryReadEventsCallback callback) override;
  void HistoryReadEventsPage(
      const scada::HistoryReadEventsDetails& details,
      scada::HistoryReadEventsPageCallback callback) override;

  ServerMonitoredItemService& monitored_item_service() {
    return monitored_item_service_;
  }

  // The answer to a change of an account that the caller may not make:
  // the operator protocol's status table has no code for a refused right,
  // and each of its closer rows would mislead a client (a wrong password,
  // a logged-off session), so plain Bad, as the door's other refusals.
  static constexpr scada::StatusCode kAccountChangeRefused =
      scada::StatusCode::Bad;
  // The answer to an item's Output or a transmission's source that names an
  // account: a node that may not be named there, as a reference target of
  // the wrong type is answered.
  static constexpr scada::StatusCode kAccountTargetRefused =
      scada::StatusCode::Bad_WrongNodeId;

  // Whether the node is part of the accounts: the Users folder, a user (a
  // node of UserType), or a property or child of either.
  static bool IsAccountNode(const scada::Node* node);
  // Whether the text of an item's Output names an account node.
  bool OutputNamesAccount(const scada::Variant& output) const;

  // DataItemDelegate: sets the item's "Locked" property through ModifyNode.
  scada::Status LockItem(const scada::NodeId& item_id,
                         const scada::NodeId& user_id) override;

  // Node management steps, on the io thread.

  // Writes the modification to the database, then applies it. The
  // property changes are validated (and converted) against the node's type;
  // an Output that names an account is refused.
  scada::Status ModifyNode(const scada::NodeId& node_id,
                           scada::NodeAttributes attributes,
                           scada::NodeProperties properties);
  // Deletes a configured node, its configured children first; refused
  // (with the ids of the nodes that refer to it, when `dependencies` is
  // given) while non-hierarchical references point at it. The users among
  // the nodes deleted, even when a later one fails, go to `deleted_users`.
  scada::Status DeleteStaticNode(const scada::NodeId& node_id,
                                 std::vector<scada::NodeId>* dependencies,
                                 std::vector<scada::NodeId>* deleted_users);
  // Removes the passwords of deleted users: a user made later with one of
  // their ids must not log in with it. A failure is a Warning: such a
  // record logs nobody in until then, and goes when the user is made or at
  // the next start.
  void RemoveDeletedUsersPasswords(const std::vector<scada::NodeId>& users);
  // Drops a password stored for the id of a user about to be made (one of
  // a deleted user that outlived it); false, with a Warning, when it cannot.
  bool DropStalePassword(const scada::NodeId& user_id);
  // Shuts down and removes the node and its hierarchical descendants,
  // announcing each reference that goes.
  void RemoveNodeTree(scada::Node& node);

  // The item behind a monitored item of this manager, made on the io
  // thread; null when the node or attribute cannot be monitored.
  std::shared_ptr<scada::MonitoredItem> CreateInnerMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params);

  // Start-up steps, public for their tests.

  // One table per configuration type that the address space has, in the
  // fixed list order.
  static std::vector<TableSchema> BuildTableSchemas(
      const AddressSpaceImpl& address_space);

  // The records ordered so that each record's parent record comes first;
  // a later record with the same id replaces the earlier one. Throws
  // std::runtime_error "Cycles" on a loop of parents.
  static std::vector<scada::NodeState> SortByParent(
      const std::vector<scada::NodeState>& records);

  // Every node of the address space, each after its parents and after the
  // targets of its non-hierarchical references (its type included); the
  // "System" historical database first, then nodes of device types.
  static std::vector<scada::Node*> GetStartOrder(
      const AddressSpaceImpl& address_space);

 private:
  // Creates the nodes of the records through the factory (a refused record
  // is logged and skipped), then their references. A stored Output or
  // transmission source that names an account is named in a Warning and
  // left out of the address space (its record stays, for its operator to
  // mend).
  void CreateNodes(const std::vector<scada::NodeState>& records);

  // The name and property steps of a write: Good once applied; Bad (of any
  // code) when the write is for the next step.
  scada::Status WriteNodeAttribute(const scada::WriteValue& value);

  using Caller = scada::Caller;

  // Whether the caller is the server's own or a user with full rights now;
  // no one has none.
  bool CallerHasFullRights(const Caller& caller) const;
  // The one check of a user's rights: whether `caller` may change the
  // account `node_id`. When it may not, the refusal is logged as a
  // Warning (one a minute for each user, with the count of the rest).
  bool MayChangeAccount(const Caller& caller, const char* operation,
                        const scada::NodeId& node_id);
  // The Info line of an account change made, naming who made it.
  void LogAccountChange(const Caller& caller, const char* operation,
                        const scada::NodeId& node_id);
  // The name and id of who asks, as the account lines give them.
  std::string CallerName(const Caller& caller) const;
  // The node that passed a change on: its id and display name.
  std::string ViaName(const scada::NodeId& via) const;
  // Whether the configured tree a deletion of `root` takes holds an
  // account.
  bool TreeHoldsAccount(scada::Node& root) const;

  std::pair<scada::Status, scada::NodeId> CreateNodeNow(
      const Caller& caller, const scada::NodeId& requested_id,
      const scada::NodeId& parent_id, scada::NodeClass node_class,
      const scada::NodeId& type_definition_id,
      scada::NodeAttributes attributes);
  std::vector<scada::Status> ModifyNodesNow(
      const Caller& caller,
      const std::vector<std::pair<scada::NodeId, scada::NodeAttributes>>&
          nodes);
  scada::Status AddReferenceNow(const Caller& caller,
                                const scada::NodeId& reference_type_id,
                                const scada::NodeId& source_id,
                                const scada::NodeId& target_id);
  scada::Status DeleteReferenceNow(const Caller& caller,
                                   const scada::NodeId& reference_type_id,
                                   const scada::NodeId& source_id,
                                   const scada::NodeId& target_id);
  // The checks of a password change before the password: the user's
  // name, or the status that refuses the change.
  scada::Status CheckPasswordChange(const Caller& caller,
                                    const scada::NodeId& user_id,
                                    std::string* user_name);
  // Checks the current password and sets the new one, unless the user the
  // change was started for (of `generation`) has been deleted meanwhile.
  scada::Status ChangePasswordNow(const Caller& caller,
                                  const scada::NodeId& user_id,
                                  uint64_t generation,
                                  const scada::LocalizedText& current_password,
                                  const scada::LocalizedText& new_password);
  // How many times a user of `user_id` has been deleted: a check held by
  // the login gate acts only on the user it was started for, never on a
  // user made later with the same id.
  uint64_t UserGeneration(const scada::NodeId& user_id) const;

  // The checks that adding and deleting a reference share, after the
  // request's Debug record; only an added reference needs its target to
  // exist, and only a caller with full rights may touch an account's.
  struct ReferenceRequest {
    scada::Status status = scada::StatusCode::Good;
    const scada::ReferenceType* reference_type = nullptr;
    scada::Node* source = nullptr;
    const scada::TypeDefinition* source_type = nullptr;
  };
  ReferenceRequest CheckReferenceRequest(const Caller& caller, bool adding,
                                         const scada::NodeId& reference_type_id,
                                         const scada::NodeId& source_id,
                                         const scada::NodeId& target_id);

  // Runs `body` on the io thread under GuardNodeManagement and answers its
  // status (Bad when it threw).
  void DispatchStatusTask(const char* operation,
                          std::function<scada::Status()> body,
                          scada::StatusCallback callback);

  // Runs `body`; an exception is logged as a Warning and `fail` runs.
  template <class Fail>
  void GuardNodeManagement(const char* operation,
                           const std::function<void()>& body, Fail&& fail);

  // Runs `task` on the io thread: inside this call when the caller is
  // there, else posted.
  template <class Task>
  void Dispatch(Task&& task);

  // What data items subscribe through: they run on the io thread, so they
  // take the inner items directly, and a reference that resolves to nothing
  // gives them none.
  class ItemMonitoredItemService final : public scada::MonitoredItemService {
   public:
    explicit ItemMonitoredItemService(ServerNodeManager& manager)
        : manager_(manager) {}
    std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
        const scada::ReadValueId& value_id,
        const scada::MonitoringParameters& params) override {
      return manager_.CreateInnerMonitoredItem(value_id, params);
    }

   private:
    ServerNodeManager& manager_;
  };

  // The Warnings of refused account changes, folded for each user and
  // operation by a limiter of its own, so that each kind of change a user
  // tried is named; a count left by a burst is written by the process's
  // flush (`DueWarnings`), from another thread, and the counts still held
  // when the server stops are written then.
  class AccountRefusals final : public DueWarnings::Source {
   public:
    AccountRefusals(BoostLogger& logger, const base::TickClock* clock);
    ~AccountRefusals();
    AccountRefusals(const AccountRefusals&) = delete;
    AccountRefusals& operator=(const AccountRefusals&) = delete;

    struct Refusal {
      std::string user_id;
      std::string user_name;
      std::string address;
      std::string operation;
      std::string node_id;
      // The item whose Output, or the retransmission that, passed the
      // change on; empty when a user asked for it.
      std::string via;
    };
    void Count(Refusal refusal);
    void FlushDue() override;

   private:
    struct Entry {
      explicit Entry(const base::TickClock* clock) : limiter(clock) {}
      LogRateLimiter limiter;
      // The last one refused.
      Refusal last;
    };
    void Write(const Refusal& refusal, uint64_t count);

    BoostLogger& logger_;
    const base::TickClock* const clock_;
    std::mutex mutex_;
    // By the user's node id (or, for a change passed on, the node that
    // passed it) and the operation.
    std::map<std::pair<std::string, std::string>, Entry> entries_;
  };

  BoostLogger logger_;
  AccountRefusals account_refusals_{logger_, tick_clock_};
  ItemMonitoredItemService item_monitored_item_service_{*this};
  AliasManager alias_manager_;
  DirectoryTree directory_tree_;
  VariableValueStorageImpl value_storage_;
  NodeFactoryImpl node_factory_;
  AttributeServiceImpl attribute_service_;
  MethodServiceImpl method_service_;
  ViewServiceImpl view_service_;
  EventNotifierImpl event_notifier_;
  ServerMonitoredItemService monitored_item_service_;

  bool started_ = false;
  // Deletions of users, by id (see `UserGeneration`); a row per deleted id.
  std::map<scada::NodeId, uint64_t> user_generations_;
  // Checks that the login gate holds back hold it weakly.
  std::shared_ptr<ServerNodeManager*> self_ =
      std::make_shared<ServerNodeManager*>(this);
};

// In the header: the node management file dispatches too, and a build
// without unity files compiles it alone.
template <class Task>
void ServerNodeManager::Dispatch(Task&& task) {
  boost::asio::dispatch(io_context_, std::forward<Task>(task));
}

#endif  // SERVER_NODE_MANAGERS_SERVER_NODE_MANAGER_H_
