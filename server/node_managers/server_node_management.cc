// Node management of the `ServerNodeManager`: creating, modifying and
// deleting configured nodes, their non-hierarchical references, user
// passwords and data-item locks. Every change is written to the
// configuration database and applied to the address space in the order
// that keeps the two in step when either step fails. Here too is the one
// check of a user's rights: the accounts change only for users with full
// rights, whichever door and service asks.

#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>
#include <exception>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/address_space/address_space_impl.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/scada_node_ids.h"
#include "core/services/address_space_util.h"
#include "core/standard_node_ids.h"
#include "server/items/scada_expression.h"
#include "server/logging/fold_by_kind.h"
#include "server/node_managers/node_text_limits.h"
#include "server/node_managers/server_node_manager.h"
#include "server/storage/configuration/configuration_database.h"
#include "server/storage/configuration/password_storage.h"

namespace {

namespace logging = boost::log;

std::string NodeManagementIdText(const scada::NodeId& id) {
  return scada::NodeIdToScadaString(id);
}

// Compared as numbers, each class being one bit from 1 to 128. A value that is no single known
// class, such as 3, gives "Unknown". The text is for the log and decides nothing.
const char* NodeManagementClassName(scada::NodeClass node_class) {
  switch (static_cast<int>(node_class)) {
    case 1:
      return "Object";
    case 2:
      return "Variable";
    case 4:
      return "Method";
    case 8:
      return "ObjectType";
    case 16:
      return "VariableType";
    case 32:
      return "ReferenceType";
    case 64:
      return "DataType";
    case 128:
      return "View";
    default:
      return "Unknown";
  }
}

// Tells a property node from a plain one by the reference that its parent holds to it.
// ModifyNodesNow uses this to turn a request for a property node into a change of the parent.
bool NodeManagementIsProperty(const scada::Node& node) {
  scada::Reference parent = scada::GetParentReference(node);
  return parent && scada::IsSubtypeOf(parent.type, scada::id::HasProperty);
}

// The last forward reference of the node whose type passes the filter.
scada::Reference NodeManagementLastForward(
    const scada::Node& node, const scada::ReferenceTypeFilter& filter) {
  // Searched from the end, as RemoveNodeTree takes children last first. The reference is returned
  // by value, so it stays usable after the caller has deleted the list entry it came from.
  const scada::References& references = node.forward_references();
  for (size_t i = references.size(); i > 0; --i) {
    if (filter.Matches(*references[i - 1].type)) return references[i - 1];
  }
  // An empty reference tests as false; RemoveNodeTree takes it to mean that no child is left.
  return {};
}

// Whether `parent` still holds a reference of the filter's types to `child`;
// looked up in the child's inverse list, which is short.
bool NodeManagementIsChild(const scada::Node& child, const scada::Node& parent,
                           const scada::ReferenceTypeFilter& filter) {
  for (const scada::Reference& reference : child.inverse_references()) {
    if (reference.node == &parent && filter.Matches(*reference.type))
      return true;
  }
  return false;
}

// A control character (C0, DEL or C1) cannot be typed at a login prompt:
// a password holding one, such as the newline of a script's `echo`, would
// lock its user out.
bool HasControlCharacter(const scada::LocalizedText& password) {
  for (const char16_t c : password) {
    // Each UTF-16 unit is tested by itself. A newline (0x0A) and DEL (0x7F) are found, a space
    // (0x20) and a no-break space (0xA0) are not; the halves of a surrogate pair start at 0xD800
    // and so pass as well.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

// Accounts ----------------------------------------------------------------

bool ServerNodeManager::IsAccountNode(const scada::Node* node) {
  // The node, or the parent of a property or child.
  for (int level = 0; level < 2 && node; ++level) {
    // For the AccessRights property of a user, level 0 finds no account and level 1, the parent,
    // does. The Users folder itself counts, so creating something under it is an account change
    // too. A null node gives false, which lets callers pass the result of GetNode unchecked.
    if (node->id() == scada::id::Users ||
        scada::IsInstanceOf(node, scada::id::UserType)) {
      return true;
    }
    node = scada::GetParent(*node);
  }
  return false;
}

bool ServerNodeManager::OutputNamesAccount(const scada::Variant& output) const {
  const auto* text = output.get_if<std::string>();
  // An Output that is not text names no node and cannot name an account.
  if (!text) return false;
  // Resolved as the item resolves it when it forwards a write.
  scada::NodeId output_id;
  if (!ParseItemNodeId(*text, output_id))
    output_id = scada::NodeIdFromScadaString(*text);
  if (output_id.IsNull()) return false;
  base::StringPiece rest;
  // What remains of the name is ignored on purpose: if the node found is an account, an Output
  // that names something nested in it counts as naming the account.
  return IsAccountNode(scada::FindNestedNode(*address_space_, output_id, rest));
}

bool ServerNodeManager::CallerHasFullRights(const Caller& caller) const {
  if (caller.is_server()) return true;
  // No one, and a user's command passed on, act for no user.
  if (!caller.is_user()) return false;
  // The rights the user has now, not those it logged in with.
  const scada::Node* user = address_space_->GetNode(caller.user_id());
  // A user deleted while its session lives has no node any more and must be turned away here,
  // since the next statement dereferences the pointer.
  if (!scada::IsInstanceOf(user, scada::id::UserType)) return false;
  const scada::Variant value =
      scada::GetPropertyValue(*user, scada::id::AccessRights);
  const auto* rights = value.get_if<int32_t>();
  // The property is a signed 32-bit number whose bits are the rights, hence the cast. A missing
  // value or one of another type means no full rights.
  return rights && HasFullRights(static_cast<uint32_t>(*rights));
}

// Answers whether the caller may go on, and counts a refusal when it may not. It has a side
// effect, so callers first establish that an account is touched (`account &&
// !MayChangeAccount(...)`); asking for an ordinary node would log refusals of changes that are
// permitted.
bool ServerNodeManager::MayChangeAccount(const Caller& caller,
                                         const char* operation,
                                         const scada::NodeId& node_id) {
  if (CallerHasFullRights(caller)) return true;
  account_refusals_.Count(
      {NodeManagementIdText(caller.user_id()), CallerName(caller),
       caller.address(), operation, NodeManagementIdText(node_id),
       caller.via().IsNull() ? std::string() : ViaName(caller.via())});
  return false;
}

std::string ServerNodeManager::ViaName(const scada::NodeId& via) const {
  std::string name = NodeManagementIdText(via);
  if (const scada::Node* node = address_space_->GetNode(via))
    name += " (" + scada::ToString(node->GetDisplayName()) + ")";
  return name;
}

// Gives a name for the log in each case: the server, a caller that acts for no user, and a user by
// its display name. A user whose node is gone gives an empty name, so records carry the user id
// beside it.
std::string ServerNodeManager::CallerName(const Caller& caller) const {
  if (caller.is_server()) return "the server";
  if (!caller.is_user()) {
    // A device, a retransmission or an item's Output: named by what passed
    // it on and the user whose command it passes on, when there are.
    std::string name = "no user";
    if (!caller.via().IsNull())
      name += " (passed on by " + ViaName(caller.via()) + ")";
    if (!caller.user_id().IsNull()) {
      name += " (passing on a command of " +
              NodeManagementIdText(caller.user_id()) + ")";
    }
    return name;
  }
  const scada::Node* user = address_space_->GetNode(caller.user_id());
  return user ? scada::ToString(user->GetDisplayName()) : std::string();
}

// Called once the database and the address space have both taken the change, so this record stands
// for something that happened. Refused attempts go to `account_refusals_` instead.
void ServerNodeManager::LogAccountChange(const Caller& caller,
                                         const char* operation,
                                         const scada::NodeId& node_id) {
  BOOST_LOG_SEV(logger_, kLogInfo)
      << AuditRecord() << logging::add_value("UserName", CallerName(caller))
      << logging::add_value("UserId", NodeManagementIdText(caller.user_id()))
      << logging::add_value("Address", caller.address())
      << logging::add_value("Operation", std::string(operation))
      << logging::add_value("NodeId", NodeManagementIdText(node_id))
      << "Account changed";
}

bool ServerNodeManager::TreeHoldsAccount(scada::Node& root) const {
  // The nodes a deletion would reach: the configured children, as
  // DeleteStaticNode follows them, each once.
  const scada::ReferenceTypeFilter organizes{scada::id::Organizes};
  // A walk with its own stack, so that a deep chain of folders cannot exhaust the thread's. The
  // order of the visit does not matter, as the first account found ends it. `seen` lets a node
  // enter the list once, which also ends loops of Organizes references.
  std::vector<scada::Node*> pending{&root};
  std::unordered_set<const scada::Node*> seen{&root};
  while (!pending.empty()) {
    scada::Node* node = pending.back();
    pending.pop_back();
    if (IsAccountNode(node)) return true;
    for (const scada::Reference& reference : node->forward_references()) {
      if (organizes.Matches(*reference.type) &&
          seen.insert(reference.node).second) {
        pending.push_back(reference.node);
      }
    }
  }
  return false;
}

ServerNodeManager::AccountRefusals::AccountRefusals(
    BoostLogger& logger, const base::TickClock* clock)
    : logger_(logger), clock_(clock) {
  // Registered in the constructor's body, when the mutex, the entries and the clock are ready for
  // use.
  DueWarnings::Add(this);
}

ServerNodeManager::AccountRefusals::~AccountRefusals() {
  // Taken off the list first, so that the object is no longer reachable through it while the
  // remaining entries are written and destroyed.
  DueWarnings::Remove(this);
  // The server stops: what the limiters hold back would be lost.
  std::lock_guard<std::mutex> lock(mutex_);
  // Reset hands back the number held back by each limiter. An entry with nothing pending gives 0,
  // which Write skips.
  for (auto& [key, entry] : entries_) Write(entry.last, entry.limiter.Reset());
}

// Refusals are grouped by who asks and which operation, not by target. A user refused
// "ModifyNodes" on three nodes has one entry, and the line written names the last node and the
// count. When the command was passed on by a node, that node is the key in place of the user.
void ServerNodeManager::AccountRefusals::Count(Refusal refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::pair<std::string, std::string> key{
      refusal.via.empty() ? refusal.user_id : refusal.via, refusal.operation};
  // try_emplace leaves an existing entry alone, so its limiter keeps its count. The key was built
  // from copies, which is why `refusal` is still whole when it is moved in the next line.
  Entry& entry = entries_.try_emplace(std::move(key), clock_).first->second;
  entry.last = std::move(refusal);
  // Written after `last` is replaced, so a line that does go out describes the refusal that
  // triggered it. The limiter decides: 0 means held back for now.
  Write(entry.last, entry.limiter.Count());
}

// Writes the counts whose holding time is over even when no further refusal arrives; without it
// the last ones of a burst would wait for the next refusal or for the server's stop.
void ServerNodeManager::AccountRefusals::FlushDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, entry] : entries_)
    Write(entry.last, entry.limiter.TakeDue());
}

// The callers hold `mutex_`, which guards the entry that `refusal` refers to.
void ServerNodeManager::AccountRefusals::Write(const Refusal& refusal,
                                               uint64_t count) {
  if (count == 0) return;
  // The record is opened by hand because "Via" is attached just when there is one, which a single
  // streaming statement cannot do.
  logging::record record = logger_.open_record(
      (logging::keywords::severity = kLogWarning));
  // An empty record means that the log's filters do not want this severity.
  if (!record) return;
  logging::record_ostream stream(record);
  stream << logging::add_value("UserName", refusal.user_name)
         << logging::add_value("UserId", refusal.user_id)
         << logging::add_value("Address", refusal.address)
         << logging::add_value("Operation", refusal.operation)
         << logging::add_value("NodeId", refusal.node_id);
  if (!refusal.via.empty()) stream << logging::add_value("Via", refusal.via);
  stream << logging::add_value("Count", count)
         << "Account change refused: the user has no full rights";
  // The stream buffers its text: it must be flushed into the record before the record is moved
  // away.
  stream.flush();
  logger_.push_record(std::move(record));
}

template <class Fail>
void ServerNodeManager::GuardNodeManagement(const char* operation,
                                            const std::function<void()>& body,
                                            Fail&& fail) {
  // A node constructor, a database driver or a node's hook may throw; the
  // io thread's loop must not see it.
  try {
    // `body` writes its results into the caller's variables and may stop halfway through. `fail`
    // therefore has to overwrite those variables, not merely fill in what is missing. After this
    // returns the caller can report a status in both cases.
    body();
  } catch (const std::exception& e) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("Operation", std::string(operation))
        << logging::add_value("ErrorString", std::string(e.what()))
        << "Node management error";
    fail();
  }
}

// The common form for operations whose whole answer is a status. `operation` is kept as a bare
// pointer until the task runs, so it must be a string literal or live as long.
void ServerNodeManager::DispatchStatusTask(const char* operation,
                                           std::function<scada::Status()> body,
                                           scada::StatusCallback callback) {
  Dispatch([this, operation, body = std::move(body),
            callback = std::move(callback)] {
    scada::Status status = scada::StatusCode::Bad;
    GuardNodeManagement(
        operation, [&] { status = body(); },
        [&] { status = scada::StatusCode::Bad; });
    // Called outside the guard: an exception thrown by the callback must not be taken for a
    // failure of the operation, which would change a status already handed over.
    if (callback) callback(std::move(status));
  });
}

// CreateNode --------------------------------------------------------------

void ServerNodeManager::CreateNode(const scada::NodeId& requested_id,
                                   const scada::NodeId& parent_id,
                                   scada::NodeClass node_class,
                                   const scada::NodeId& type_definition_id,
                                   scada::NodeAttributes attributes,
                                   const Caller& caller,
                                   scada::CreateNodeCallback callback) {
  // The arguments are captured by value because the task may run after the caller's references are
  // gone. The lambda is mutable so that the attributes can be moved on and not copied again.
  Dispatch([this, caller, requested_id, parent_id, node_class,
            type_definition_id, attributes = std::move(attributes),
            callback = std::move(callback)]() mutable {
    scada::Status status = scada::StatusCode::Bad;
    scada::NodeId node_id;
    GuardNodeManagement(
        "CreateNode",
        [&] {
          std::tie(status, node_id) =
              CreateNodeNow(caller, requested_id, parent_id, node_class,
                            type_definition_id, std::move(attributes));
        },
        [&] {
          status = scada::StatusCode::Bad;
          // Cleared as well, so that a failure carries no node id that a client could take for a
          // created node.
          node_id = scada::NodeId();
        });
    if (callback) callback(std::move(status), node_id);
  });
}

// Creates the node in stages, each of which undoes the earlier ones if it fails: checks, id, type,
// the stale password, the node in the address space, its database row, and its start. Observers
// are told at the very end. It must run under GuardNodeManagement, as it rethrows after undoing.
std::pair<scada::Status, scada::NodeId> ServerNodeManager::CreateNodeNow(
    const Caller& caller, const scada::NodeId& requested_id,
    const scada::NodeId& parent_id, scada::NodeClass node_class,
    const scada::NodeId& type_definition_id, scada::NodeAttributes attributes) {
  BOOST_LOG_SEV(logger_, kLogDebug)
      << logging::add_value("RequestedId", NodeManagementIdText(requested_id))
      << logging::add_value("NodeClass",
                            std::string(NodeManagementClassName(node_class)))
      << logging::add_value("TypeDefinitionId",
                            NodeManagementIdText(type_definition_id))
      << logging::add_value("ParentId", NodeManagementIdText(parent_id))
      << "Create node";
  // Before anything is stored or an id is taken.
  if (node_text_limits::IdSize(requested_id) > node_text_limits::kMaxName ||
      !node_text_limits::AttributesFit(attributes)) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << "Node management refused: a text longer than its limit";
    return {scada::StatusCode::Bad_TooLongString, {}};
  }
  // A user, or anything under an account.
  const bool account =
      IsAccountNode(address_space_->GetNode(parent_id)) ||
      scada::IsSubtypeOf(
          scada::AsTypeDefinition(address_space_->GetNode(type_definition_id)),
          scada::id::UserType);
  // The refusal names the parent, since the node has no id of its own yet when the server is to
  // generate one.
  if (account && !MayChangeAccount(caller, "CreateNode", parent_id))
    return {kAccountChangeRefused, {}};

  scada::NodeState state;
  state.node_id = requested_id;
  state.node_class = node_class;
  state.type_definition_id = type_definition_id;
  state.parent_id = parent_id;
  // New nodes hang under their parent by Organizes. TreeHoldsAccount and DeleteStaticNode follow
  // this same reference type, so a node created with another one would escape both.
  state.reference_type_id = scada::id::Organizes;
  state.attributes = std::move(attributes);

  // A null id asks the server to choose. The database generates it from the type, so the type id
  // is needed before the type itself is looked up.
  if (state.node_id.IsNull()) {
    GeneratedNodeId generated =
        configuration_database_->GenerateNodeId(type_definition_id);
    if (generated.status.bad()) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << logging::add_value("TypeDefinitionId",
                                NodeManagementIdText(type_definition_id))
          << "Can't allocate node id for the type id";
      return {generated.status, {}};
    }
    // From here on `state.node_id` is the id to use in messages and undo steps; `requested_id` may
    // be null.
    state.node_id = generated.node_id;
  }

  const scada::TypeDefinition* type =
      scada::AsTypeDefinition(address_space_->GetNode(type_definition_id));
  if (!type) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("TypeDefinitionId",
                              NodeManagementIdText(type_definition_id))
        << "Invalid type id";
    return {scada::StatusCode::Bad_WrongTypeId, {}};
  }

  // A user starts with no password but one it is given: a record of its id
  // is a deleted user's. Only while no node holds the id, which may be an
  // existing user's own.
  const bool user = scada::IsSubtypeOf(type, scada::id::UserType);
  // Both conditions come before the node is made. If the id is in use, the stored password belongs
  // to a living user and must stay; the creation is then left to the factory to judge.
  if (user && !address_space_->GetNode(state.node_id) &&
      !DropStalePassword(state.node_id)) {
    return {scada::StatusCode::Bad, {}};
  }

  // The defaults of the properties that the type itself declares.
  for (const scada::Reference& reference : type->forward_references()) {
    if (!scada::IsSubtypeOf(reference.type, scada::id::HasProperty)) continue;
    const scada::Variable* declaration = scada::AsVariable(reference.node);
    if (!declaration) continue;
    scada::Variant value = declaration->GetValue().value;
    // A declaration without a value adds no property, so neither the node nor its row gets an
    // empty entry for it.
    if (value.is_null()) continue;
    state.properties.emplace_back(declaration->id(), std::move(value));
  }

  // The node is built before its row is written: what the factory refuses leaves no trace in the
  // database. The reverse order would need a row to be deleted for each such failure.
  scada::Status status = node_factory_.CreateNode(state).first;
  if (status.bad()) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("NodeId", NodeManagementIdText(state.node_id))
        << logging::add_value("ErrorString", scada::ToString(status))
        << "Can't create node";
    return {status, {}};
  }

  // InsertNode can fail in two ways, by exception and by status, and both must take the node out
  // again. The exception goes on to the guard, which logs it and answers Bad.
  try {
    status = configuration_database_->InsertNode(state);
  } catch (...) {
    address_space_->RemoveNode(state.node_id);
    throw;
  }
  if (status.bad()) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("NodeId", NodeManagementIdText(state.node_id))
        << logging::add_value("ErrorString", scada::ToString(status))
        << "Can't add node to the database";
    // A node without its row would vanish at the next start, and block a
    // retry with the same id until then.
    address_space_->RemoveNode(state.node_id);
    return {status, {}};
  }

  scada::Node* node = address_space_->GetNode(state.node_id);
  BOOST_LOG_SEV(logger_, kLogDebug)
      << logging::add_value("NodeId", NodeManagementIdText(state.node_id))
      << logging::add_value("TypeDefinition", type->GetBrowseName().name)
      << "Node created";

  try {
    // Startup and OnCreated run when the node is in the address space and its row exists, so a
    // hook may rely on both.
    node->Startup();
    node->OnCreated();
  } catch (...) {
    // Undone as a whole: neither the node nor its row stays.
    try {
      // This delete may throw in turn. The inner catch swallows that, so the node is still removed
      // from the address space and the `throw` below passes on the first exception, the one that
      // tells what went wrong.
      configuration_database_->DeleteNode(state.node_id, type_definition_id);
    } catch (const std::exception&) {
    }
    address_space_->RemoveNode(state.node_id);
    throw;
  }
  // Announced after the start has succeeded, so observers do not hear of a node that is then taken
  // back.
  address_space_->NotifyNodeAdded(*node);
  if (account) LogAccountChange(caller, "CreateNode", state.node_id);
  if (user) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("UserName",
                              scada::ToString(node->GetDisplayName()))
        << logging::add_value("UserId", NodeManagementIdText(state.node_id))
        << "User created without a password: it logs in with any password "
           "until one is set";
  }
  return {scada::StatusCode::Good, state.node_id};
}

// ModifyNodes -------------------------------------------------------------

void ServerNodeManager::ModifyNodes(
    const std::vector<std::pair<scada::NodeId, scada::NodeAttributes>>& nodes,
    const Caller& caller, scada::ModifyNodesCallback callback) {
  Dispatch(
      [this, caller, nodes, callback = std::move(callback)] {
        // Filled when ModifyNodesNow returns. After an exception there is nothing in it, and the
        // second lambda gives each request a Bad of its own, so the client still gets as many
        // results as it sent requests.
        std::vector<scada::Status> results;
        GuardNodeManagement(
            "ModifyNodes", [&] { results = ModifyNodesNow(caller, nodes); },
            [&] { results.assign(nodes.size(), scada::StatusCode::Bad); });
        // The overall status is Good even if single requests failed: the failures are in the
        // vector, in request order.
        if (callback) callback(scada::StatusCode::Good, std::move(results));
      });
}

// Works in two passes: the first sorts the requests by the node they change, the second applies
// each node's changes as one update. For example, request 0 with a node's attributes and requests
// 1 and 2 with two of its properties make one group, one database update and one status, copied to
// results 0, 1 and 2.
std::vector<scada::Status> ServerNodeManager::ModifyNodesNow(
    const Caller& caller,
    const std::vector<std::pair<scada::NodeId, scada::NodeAttributes>>& nodes) {
  std::vector<scada::Status> results(nodes.size(), scada::StatusCode::Bad);
  struct Group {
    scada::NodeAttributes attributes;
    // The request whose attributes the group carries, or -1.
    int attribute_request = -1;
    scada::NodeProperties properties;
    std::vector<size_t> property_requests;
    bool account = false;
  };
  // Keyed by id, so the groups are applied in the order of their ids and not in that of the
  // requests.
  std::map<scada::NodeId, Group> groups;

  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& [node_id, attributes] = nodes[i];
    BOOST_LOG_SEV(logger_, kLogDebug)
        << logging::add_value("NodeId", NodeManagementIdText(node_id))
        << "Modify node";
    if (!node_text_limits::AttributesFit(attributes)) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << "Node management refused: a text longer than its limit";
      results[i] = scada::StatusCode::Bad_TooLongString;
      continue;
    }
    base::StringPiece rest;
    // An id can name a node, a property node, or "<node>!<name>" with the name left in `rest`. The
    // following lines bring the three to one form: `target`, and a property name that is empty
    // when the node itself is meant.
    scada::Node* node = scada::FindNestedNode(*address_space_, node_id, rest);
    if (!node) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << "Wrong node id '%NodeId%'" << NodeManagementIdText(node_id);
      results[i] = scada::StatusCode::Bad_WrongNodeId;
      continue;
    }
    std::string property_name;
    scada::Node* target = node;
    if (NodeManagementIsProperty(*node)) {
      property_name = node->GetBrowseName().name;
      // A property has no row of its own to update here: its value is stored with the parent, so
      // the parent becomes the target and the browse name says which property.
      target = scada::GetParent(*node);
    } else {
      property_name = std::string(rest);
    }
    const bool account = IsAccountNode(target);
    // Refused per request: the other requests of the same call go on. The id logged is the one the
    // client sent, not the target's.
    if (account && !MayChangeAccount(caller, "ModifyNodes", node_id)) {
      results[i] = kAccountChangeRefused;
      continue;
    }
    if (account) groups[target->id()].account = true;

    if (!property_name.empty()) {
      const scada::TypeDefinition* type = target->type_definition();
      // Properties are identified by the id of their declaration in the type, which is what the
      // database and the address space are given. A name the type does not declare as a variable
      // is therefore refused, whatever children the node has.
      scada::Node* declaration =
          type ? scada::FindChildDeclaration(*type, property_name) : nullptr;
      if (!scada::AsVariable(declaration)) {
        BOOST_LOG_SEV(logger_, kLogWarning)
            << "Wrong property id" << NodeManagementIdText(node_id);
        results[i] = scada::StatusCode::Bad_WrongNodeId;
        continue;
      }
      Group& group = groups[target->id()];
      if (attributes.value)
        group.properties.emplace_back(declaration->id(), *attributes.value);
      // Recorded even when the request carries no value, so that it receives the group's status.
      group.property_requests.push_back(i);
      continue;
    }

    Group& group = groups[target->id()];
    // A group carries one set of attributes. If two requests give attributes for the same node,
    // the later set replaces the earlier one, whose result keeps the initial Bad.
    group.attributes = attributes;
    group.attribute_request = static_cast<int>(i);
  }

  // The groups are independent: one that fails does not stop the next, and nothing already applied
  // is taken back.
  for (auto& [target_id, group] : groups) {
    const scada::Status status =
        ModifyNode(target_id, group.attributes, group.properties);
    if (status.good() && group.account)
      LogAccountChange(caller, "ModifyNodes", target_id);
    if (group.attribute_request >= 0) results[group.attribute_request] = status;
    for (size_t request : group.property_requests) results[request] = status;
  }
  return results;
}

// Changes one node: checks first, then the database, then the address space, so a refusal at one
// step leaves the later ones untouched. It does not ask who the caller is; ModifyNodesNow has done
// so before, and LockItem acts for the server.
scada::Status ServerNodeManager::ModifyNode(const scada::NodeId& node_id,
                                            scada::NodeAttributes attributes,
                                            scada::NodeProperties properties) {
  BOOST_LOG_SEV(logger_, kLogDebug)
      << logging::add_value("NodeId", NodeManagementIdText(node_id))
      << "Modify node";
  scada::Node* node = address_space_->GetNode(node_id);
  if (!node) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("NodeId", NodeManagementIdText(node_id))
        << "Wrong node id";
    return scada::StatusCode::Bad_WrongNodeId;
  }
  // The database update needs the type's id, so a node without a type cannot be changed.
  const scada::TypeDefinition* type = node->type_definition();
  if (!type) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("NodeId", NodeManagementIdText(node_id))
        << "Wrong node type";
    return scada::StatusCode::Bad_WrongTypeId;
  }
  // Whoever asks: the item's writes would act for no user, and would be
  // refused each time.
  for (const scada::NodeProperty& property : properties) {
    if (property.first == scada::id::Output &&
        OutputNamesAccount(property.second)) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << logging::add_value("NodeId", NodeManagementIdText(node_id))
          << logging::add_value("Output", scada::ToString(property.second))
          << "Output refused: it names an account";
      return kAccountTargetRefused;
    }
  }
  // Checked before the database is touched, so that a value of the wrong type does not reach the
  // row. One bad property refuses the whole set.
  scada::Status status = scada::ValidateNodeProperties(*node, properties);
  if (status.bad()) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("NodeId", NodeManagementIdText(node_id))
        << "Wrong value type";
    return status;
  }
  // Passed without a move, since the address space needs the same attributes and properties a few
  // lines below. The empty last argument leaves the stored references alone.
  status = configuration_database_->UpdateNode(node_id, type->id(), attributes,
                                               properties, {});
  if (status.bad()) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("NodeId", NodeManagementIdText(node_id))
        << logging::add_value("ErrorString", scada::ToString(status))
        << "Can't modify database node";
    return status;
  }
  // Applied after the row is written: if the database refuses, clients keep seeing the old values,
  // which are also those the next start will load.
  address_space_->ModifyNode(node_id, std::move(attributes),
                             std::move(properties));
  BOOST_LOG_SEV(logger_, kLogDebug)
      << logging::add_value("NodeId", NodeManagementIdText(node_id))
      << "Node modified";
  return scada::StatusCode::Good;
}

// DeleteNode --------------------------------------------------------------

void ServerNodeManager::DeleteNode(const scada::NodeId& node_id,
                                   bool return_dependencies,
                                   const Caller& caller,
                                   scada::NodeIdsCallback callback) {
  Dispatch([this, caller, node_id, return_dependencies,
            callback = std::move(callback)] {
    scada::Status status = scada::StatusCode::Bad;
    std::vector<scada::NodeId> dependencies;
    GuardNodeManagement(
        "DeleteNode",
        [&] {
          BOOST_LOG_SEV(logger_, kLogDebug)
              << logging::add_value("NodeId", NodeManagementIdText(node_id))
              << "Delete node";
          scada::Node* node = address_space_->GetNode(node_id);
          if (!node) {
            BOOST_LOG_SEV(logger_, kLogWarning)
                << logging::add_value("NodeId", NodeManagementIdText(node_id))
                << "Wrong node id";
            status = scada::StatusCode::Bad_WrongNodeId;
            return;
          }
          // Checked before anything goes: a deletion is not undone.
          const bool account = TreeHoldsAccount(*node);
          // `account` covers the whole tree, so deleting a folder that holds a user somewhere
          // below needs full rights too.
          if (account && !MayChangeAccount(caller, "DeleteNode", node_id)) {
            status = kAccountChangeRefused;
            return;
          }
          // Filled as the users go, one by one. When the deletion stops halfway, by status or by
          // exception, the list still names exactly those that are gone, and their passwords are
          // removed on both paths.
          std::vector<scada::NodeId> deleted_users;
          try {
            status = DeleteStaticNode(
                node_id, return_dependencies ? &dependencies : nullptr,
                &deleted_users);
          } catch (...) {
            RemoveDeletedUsersPasswords(deleted_users);
            throw;
          }
          RemoveDeletedUsersPasswords(deleted_users);
          // `account` was worked out beforehand because `node` points to a destroyed node by now;
          // `node_id` is all that may be used here.
          if (account && status.good())
            LogAccountChange(caller, "DeleteNode", node_id);
        },
        [&] { status = scada::StatusCode::Bad; });
    if (callback) callback(std::move(status), std::move(dependencies));
  });
}

// Deletes a node and what it organizes, children first. For a folder F with A and B the order is
// A, B, F: F waits on the stack until its children are gone. The first node that cannot be deleted
// stops the walk, and those deleted before it stay deleted. If `dependencies` is given, it
// receives the nodes that refer to the one that blocked.
scada::Status ServerNodeManager::DeleteStaticNode(
    const scada::NodeId& root_id, std::vector<scada::NodeId>* dependencies,
    std::vector<scada::NodeId>* deleted_users) {
  const scada::ReferenceTypeFilter organizes{scada::id::Organizes};
  const scada::ReferenceTypeFilter hierarchical{
      scada::id::HierarchicalReferences};

  // Children before their parent, with an explicit stack: a client may
  // build a chain of folders deeper than the thread's stack.
  struct Frame {
    scada::Node* node;
    bool checked = false;
    // The configured children in reference order, taken once: reading the
    // node's list again after each deleted child would make a wide folder
    // quadratic. A child that is gone meanwhile, or is already being deleted
    // further down the stack (a loop of Organizes references), is skipped.
    std::vector<scada::NodeId> children;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  std::unordered_set<const scada::Node*> on_stack;
  scada::Node* root = address_space_->GetNode(root_id);
  if (!root) return scada::StatusCode::Bad_WrongNodeId;
  stack.push_back({root});
  on_stack.insert(root);

  while (!stack.empty()) {
    // push_back and pop_back invalidate this reference, so it is not used after either of them in
    // a round. `node` refers to the node itself and stays valid until RemoveNodeTree.
    Frame& frame = stack.back();
    scada::Node& node = *frame.node;
    // A frame comes to the top again after each of its children; the type check and the list of
    // children belong to its first visit.
    if (!frame.checked) {
      frame.checked = true;
      const scada::TypeDefinition* type = node.type_definition();
      BOOST_LOG_SEV(logger_, kLogDebug)
          << logging::add_value("NodeId", NodeManagementIdText(node.id()))
          << logging::add_value(
                 "NodeClass",
                 std::string(NodeManagementClassName(node.GetNodeClass())))
          << logging::add_value(
                 "TypeDefinitionId",
                 NodeManagementIdText(type ? type->id() : scada::NodeId()))
          << "Delete static node";
      if (!type) {
        BOOST_LOG_SEV(logger_, kLogWarning)
            << logging::add_value("NodeId", NodeManagementIdText(node.id()))
            << "Node type information is not available";
        return scada::StatusCode::Bad_WrongTypeId;
      }
      for (const scada::Reference& reference : node.forward_references()) {
        if (organizes.Matches(*reference.type))
          frame.children.push_back(reference.node->id());
      }
    }

    scada::Node* child = nullptr;
    while (!child && frame.next < frame.children.size()) {
      // Looked up by id again, because deleting an earlier child may have taken this one along; a
      // stored pointer would dangle.
      child = address_space_->GetNode(frame.children[frame.next++]);
      if (child && (on_stack.count(child) ||
                    !NodeManagementIsChild(*child, node, organizes))) {
        child = nullptr;
      }
    }
    if (child) {
      stack.push_back({child});
      on_stack.insert(child);
      continue;
    }

    // A hierarchical inverse reference comes from a parent and goes with the node. Another kind
    // means that some node still uses this one, and deleting it would leave that use pointing
    // nowhere. The loop runs to its end so that the client gets the whole list for this node.
    bool dependent = false;
    for (const scada::Reference& reference : node.inverse_references()) {
      if (hierarchical.Matches(*reference.type)) continue;
      dependent = true;
      if (dependencies) dependencies->push_back(reference.node->id());
    }
    if (dependent) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << logging::add_value("NodeId", NodeManagementIdText(node.id()))
          << "Can't delete dependent nodes";
      return scada::StatusCode::Bad_CantDeleteDependentNode;
    }

    // A copy, needed for the log line after the node has been destroyed.
    const scada::NodeId node_id = node.id();
    // The row goes first. If the database refuses, the node is still complete in the address space
    // and the deletion can be asked for again.
    scada::Status status = configuration_database_->DeleteNode(
        node_id, node.type_definition()->id());
    if (status.bad()) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << logging::add_value("NodeId", NodeManagementIdText(node_id))
          << logging::add_value("ErrorString", scada::ToString(status))
          << "Can't delete database node";
      return status;
    }
    // Noted once the row is gone, but before RemoveNodeTree, as the type is read from the node.
    if (deleted_users &&
        scada::IsSubtypeOf(node.type_definition(), scada::id::UserType)) {
      deleted_users->push_back(node_id);
    }
    // Taken out of the set and the stack before the node is destroyed: a stale pointer in the set
    // could match a node allocated later at the same address.
    on_stack.erase(&node);
    stack.pop_back();
    // Takes along children that hang by other hierarchical references than Organizes, which have
    // no frame in this walk.
    RemoveNodeTree(node);
    BOOST_LOG_SEV(logger_, kLogDebug)
        << logging::add_value("NodeId", NodeManagementIdText(node_id))
        << "Node deleted";
  }
  return scada::StatusCode::Good;
}

// Runs after the nodes are gone, so a failure here is logged and not reported: there is no
// deletion left to refuse. The whole list is handed over in one call.
void ServerNodeManager::RemoveDeletedUsersPasswords(
    const std::vector<scada::NodeId>& users) {
  // Before anything can fail: a password change held for one of them must
  // not land on a user made later with its id.
  for (const scada::NodeId& user : users) ++user_generations_[user];
  if (users.empty() || !password_storage_) return;
  try {
    password_storage_->RemovePasswords(users);
  } catch (const std::exception& e) {
    std::string ids;
    for (const scada::NodeId& user : users)
      ids += (ids.empty() ? "" : ", ") + NodeManagementIdText(user);
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("UserKeys", ids)
        << logging::add_value("ErrorString", std::string(e.what()))
        << "Can't remove the passwords of deleted users from password.dat: "
           "they log nobody in, and go when a user of their id is made or "
           "at the next start";
  }
}

// True means that the creation may go on: there is no password storage, no record for the id, or
// the record has been removed. On false the caller gives up before any node exists, so nothing has
// to be undone.
bool ServerNodeManager::DropStalePassword(const scada::NodeId& user_id) {
  if (!password_storage_ || !password_storage_->HasPassword(user_id))
    return true;
  try {
    password_storage_->RemovePasswords({user_id});
  } catch (const std::exception& e) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("UserId", NodeManagementIdText(user_id))
        << logging::add_value("ErrorString", std::string(e.what()))
        << "Can't remove the password a deleted user of the new user's id "
           "left in password.dat: the user is not created";
    return false;
  }
  BOOST_LOG_SEV(logger_, kLogWarning)
      << logging::add_value("UserId", NodeManagementIdText(user_id))
      << "A password a deleted user of the new user's id left in "
         "password.dat is removed: the new user does not log in with it";
  return true;
}

// Takes a node and its hierarchical children out of the address space; the database is not touched
// here. A node is shut down before its children and destroyed after them, so its hooks still find
// the tree below it whole. The explicit stack serves the same purpose as in DeleteStaticNode.
void ServerNodeManager::RemoveNodeTree(scada::Node& root) {
  const scada::ReferenceTypeFilter hierarchical{
      scada::id::HierarchicalReferences};
  struct Frame {
    scada::Node* node;
    bool started = false;
  };
  std::vector<Frame> stack{{&root}};
  std::unordered_set<const scada::Node*> on_stack{&root};

  while (!stack.empty()) {
    Frame& frame = stack.back();
    scada::Node& node = *frame.node;
    if (!frame.started) {
      frame.started = true;
      // Once per node, on its first visit, while its references are still in place. Later visits
      // just look for the next child.
      node.Shutdown();
      node.OnDeleting();
    }

    // The last hierarchical child first. A child that is already being
    // removed further up (a loop) is only unlinked from here.
    scada::Reference child = NodeManagementLastForward(node, hierarchical);
    // The list is read afresh in each round. A finished child has deleted its inverse references,
    // the one from this node included, so the search finds the next child and in the end none. The
    // loop ends because each round either unlinks a reference or goes down to a node not yet on
    // the stack.
    if (child) {
      if (on_stack.count(child.node)) {
        scada::DeleteReference(*child.type, node, *child.node);
        address_space_->NotifyReference(*child.type, node, *child.node,
                                        /*added=*/false);
      } else {
        stack.push_back({child.node});
        on_stack.insert(child.node);
      }
      continue;
    }

    while (!node.inverse_references().empty()) {
      // A copy, because DeleteReference removes the list entry that back() refers to. Taking
      // entries from the end until the list is empty avoids iterating over a list that changes.
      const scada::Reference reference = node.inverse_references().back();
      scada::DeleteReference(*reference.type, *reference.node, node);
      // Sent after the reference is gone but before the node is, so an observer can still use both
      // ends.
      address_space_->NotifyReference(*reference.type, *reference.node, node,
                                      /*added=*/false);
    }
    while (!node.forward_references().empty()) {
      const scada::Reference reference = node.forward_references().back();
      scada::DeleteReference(*reference.type, node, *reference.node);
      // Here the other end is a node that stays, such as the type definition: it loses its inverse
      // reference, without which it would keep a pointer to a destroyed node.
      address_space_->NotifyReference(*reference.type, node, *reference.node,
                                      /*added=*/false);
    }
    const scada::NodeId node_id = node.id();
    on_stack.erase(&node);
    stack.pop_back();
    // Comes last, with no reference left in either direction. The id was copied above, as `node`
    // is not usable after this.
    address_space_->RemoveNode(node_id);
  }
}

// References --------------------------------------------------------------

void ServerNodeManager::AddReference(const scada::NodeId& reference_type_id,
                                     const scada::NodeId& source_id,
                                     const scada::NodeId& target_id,
                                     const Caller& caller,
                                     scada::StatusCallback callback) {
  DispatchStatusTask(
      "AddReference",
      [=, this] {
        return AddReferenceNow(caller, reference_type_id, source_id, target_id);
      },
      std::move(callback));
}

// The checks that adding and deleting share. On success the result holds the reference type, the
// source and the source's type, so the callers need not look them up again. The pointers are good
// for the current task and must not be kept.
ServerNodeManager::ReferenceRequest ServerNodeManager::CheckReferenceRequest(
    const Caller& caller, bool adding, const scada::NodeId& reference_type_id,
    const scada::NodeId& source_id, const scada::NodeId& target_id) {
  BOOST_LOG_SEV(logger_, kLogDebug)
      << logging::add_value("ReferenceTypeId",
                            NodeManagementIdText(reference_type_id))
      << logging::add_value("SourceId", NodeManagementIdText(source_id))
      << logging::add_value("TargetId", NodeManagementIdText(target_id))
      << (adding ? "Add reference" : "Delete reference");
  ReferenceRequest request;
  request.reference_type =
      scada::AsReferenceType(address_space_->GetNode(reference_type_id));
  if (!request.reference_type) {
    request.status = scada::StatusCode::Bad_WrongReferenceId;
    return request;
  }
  request.source = address_space_->GetNode(source_id);
  // A missing target matters just for adding. When deleting, the target id is compared with the
  // references the source still has, and a target that is not among them is reported there.
  if (!request.source || (adding && !address_space_->GetNode(target_id))) {
    request.status = scada::StatusCode::Bad_WrongNodeId;
    return request;
  }
  // The source decides, because the reference is stored with the source's row. What an account as
  // target means is judged in AddReferenceNow.
  if (IsAccountNode(request.source) &&
      !MayChangeAccount(caller, adding ? "AddReference" : "DeleteReference",
                        source_id)) {
    request.status = kAccountChangeRefused;
    return request;
  }
  request.source_type = request.source->type_definition();
  if (!request.source_type) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("NodeId", NodeManagementIdText(source_id))
        << "Wrong node type";
    request.status = scada::StatusCode::Bad_WrongTypeId;
  }
  return request;
}

scada::Status ServerNodeManager::AddReferenceNow(
    const Caller& caller, const scada::NodeId& reference_type_id,
    const scada::NodeId& source_id, const scada::NodeId& target_id) {
  const ReferenceRequest request = CheckReferenceRequest(
      caller, /*adding=*/true, reference_type_id, source_id, target_id);
  if (request.status.bad()) return request.status;
  const scada::ReferenceType* reference_type = request.reference_type;
  scada::Node* source = request.source;
  const scada::TypeDefinition* type = request.source_type;
  scada::Node* target = address_space_->GetNode(target_id);
  // The source's type must declare a reference of this kind, and the declaration names the type
  // that the target has to be an instance of. This keeps a client from linking arbitrary nodes.
  scada::Node* declared =
      scada::FindTypeReferenceTarget(*type, reference_type_id);
  if (!declared) return scada::StatusCode::Bad_WrongReferenceId;
  if (!scada::IsInstanceOf(target, declared->id()))
    return scada::StatusCode::Bad_WrongNodeId;
  // A retransmission writes into its source for no user.
  if (reference_type_id == scada::id::IecTransmitSource &&
      IsAccountNode(target)) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("NodeId", NodeManagementIdText(source_id))
        << logging::add_value("SourceId", NodeManagementIdText(target_id))
        << "Transmission source refused: it names an account";
    return kAccountTargetRefused;
  }
  // A source holds at most one forward reference of a type, so pointing it elsewhere takes a
  // delete and then an add. DeleteReferenceNow depends on this: it clears the stored reference by
  // its type alone.
  if (scada::FindReference(*source, reference_type_id, /*forward=*/true))
    return scada::StatusCode::Bad_DuplicateNodeId;

  // Empty attributes and properties leave those parts of the row alone; the reference is the one
  // thing updated. The address space follows once the row is written.
  scada::Status status = configuration_database_->UpdateNode(
      source_id, type->id(), {}, {},
      {{reference_type_id, /*forward=*/true, target_id}});
  if (status.bad()) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("ErrorString", scada::ToString(status))
        << "Can't add database reference";
    return status;
  }
  scada::AddReference(*reference_type, *source, *target);
  address_space_->NotifyReference(*reference_type, *source, *target,
                                  /*added=*/true);
  BOOST_LOG_SEV(logger_, kLogDebug) << "Reference added";
  // Asked of the source again, as CheckReferenceRequest does not hand its answer on.
  if (IsAccountNode(source))
    LogAccountChange(caller, "AddReference", source_id);
  return scada::StatusCode::Good;
}

void ServerNodeManager::DeleteReference(const scada::NodeId& reference_type_id,
                                        const scada::NodeId& source_id,
                                        const scada::NodeId& target_id,
                                        const Caller& caller,
                                        scada::StatusCallback callback) {
  DispatchStatusTask(
      "DeleteReference",
      [=, this] {
        return DeleteReferenceNow(caller, reference_type_id, source_id,
                                  target_id);
      },
      std::move(callback));
}

scada::Status ServerNodeManager::DeleteReferenceNow(
    const Caller& caller, const scada::NodeId& reference_type_id,
    const scada::NodeId& source_id, const scada::NodeId& target_id) {
  const ReferenceRequest request = CheckReferenceRequest(
      caller, /*adding=*/false, reference_type_id, source_id, target_id);
  if (request.status.bad()) return request.status;
  scada::Node* source = request.source;
  const scada::TypeDefinition* type = request.source_type;
  // Returned by value, so its type and node can still be used for the notification after the
  // reference has been deleted.
  const scada::Reference reference = scada::FindReference(
      *source, reference_type_id, /*forward=*/true, target_id);
  if (!reference) return scada::StatusCode::Bad_WrongReferenceId;

  // A null target id tells the database to clear the reference of this type. That is unambiguous
  // because AddReferenceNow admits one per type and source.
  scada::Status status = configuration_database_->UpdateNode(
      source_id, type->id(), {}, {},
      {{reference.type->id(), /*forward=*/true, scada::NodeId()}});
  if (status.bad()) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("ErrorString", scada::ToString(status))
        << "Can't delete database reference";
    return status;
  }
  scada::DeleteReference(*reference.type, *source, *reference.node);
  address_space_->NotifyReference(*reference.type, *source, *reference.node,
                                  /*added=*/false);
  BOOST_LOG_SEV(logger_, kLogDebug) << "Reference deleted";
  if (IsAccountNode(source))
    LogAccountChange(caller, "DeleteReference", source_id);
  return scada::StatusCode::Good;
}

// Passwords and locks -----------------------------------------------------

void ServerNodeManager::ChangePassword(
    const scada::NodeId& user_id, const scada::LocalizedText& current_password,
    const scada::LocalizedText& new_password, const Caller& caller,
    scada::StatusCallback callback) {
  // The change goes through three stages: checks on this thread, a wait at the login gate, and
  // ChangePasswordNow when the gate lets the attempt through. Nothing is changed before the third.
  // The callback is invoked without a null test here, so the caller has to supply one.
  Dispatch([this, caller, user_id, current_password, new_password,
            callback = std::move(callback)]() mutable {
    if (current_password.size() > node_text_limits::kMaxPassword ||
        new_password.size() > node_text_limits::kMaxPassword) {
      return callback(scada::StatusCode::Bad_TooLongString);
    }
    std::string user_name;
    scada::Status status = scada::StatusCode::Bad;
    GuardNodeManagement(
        "ChangePassword",
        [&] { status = CheckPasswordChange(caller, user_id, &user_name); },
        [&] { status = scada::StatusCode::Bad; });
    // Applies to the new password alone: a user whose present password holds such a character can
    // still replace it. It comes after the check of rights, so a caller without them is told of
    // that first.
    if (status.good() && HasControlCharacter(new_password))
      status = scada::StatusCode::Bad_CantParseString;
    if (status.bad()) return callback(std::move(status));
    // Read before the wait and compared after it, so a deletion of the user in between is noticed
    // even if a new user has taken the id.
    const uint64_t generation = UserGeneration(user_id);
    // The gate may keep this function longer than the manager lives, hence the weak pointer in
    // place of `this`. The callback is copied and not moved, because the refusal function handed
    // to the gate needs it too.
    auto check = [weak = std::weak_ptr<ServerNodeManager*>(self_), caller,
                  user_id, generation, current_password, new_password,
                  callback](LoginGate::Done done) {
      auto self = weak.lock();
      // The manager is gone, so nobody can check the password; the client still gets an answer.
      // `self_` points to a pointer to the manager, so locking it shows that the manager exists
      // but does not own it.
      if (!self) return callback(scada::StatusCode::Bad_Disconnected);
      scada::Status status = scada::StatusCode::Bad;
      (*self)->GuardNodeManagement(
          "ChangePassword",
          [&] {
            status = (*self)->ChangePasswordNow(caller, user_id, generation,
                                                current_password, new_password);
          },
          [&] { status = scada::StatusCode::Bad; });
      // Just a wrong current password counts as a failed attempt at the gate. A user deleted
      // meanwhile or a storage error is no guess and must not slow down later attempts.
      const bool wrong =
          status.code() == scada::StatusCode::Bad_WrongLoginCredentials;
      // The gate learns the result before the client does, so a client that sends its next attempt
      // straight from the callback already meets the updated count.
      done(!wrong, wrong ? scada::ToString(status) : std::string());
      callback(std::move(status));
    };
    // Without a gate the check runs at once, and the result it would report to the gate goes
    // nowhere.
    if (!login_gate_) return check([](bool, const std::string&) {});
    // The current password is guessed as a login's is: the same throttle,
    // the same failed-login line under the target user's name.
    login_gate_->Submit(
        LoginGate::Attempt{"NodeManager", std::move(user_name),
                           caller.address()},
        std::move(check),
        [callback] { callback(scada::StatusCode::Bad_WrongLoginCredentials); });
  });
}

// The part of a password change that needs no password. It runs before the attempt enters the
// gate, so a request that could not succeed anyway neither waits nor counts as a failed login. On
// Good it has filled `user_name`, under which the gate counts the attempt.
scada::Status ServerNodeManager::CheckPasswordChange(
    const Caller& caller, const scada::NodeId& user_id,
    std::string* user_name) {
  scada::Node* user = address_space_->GetNode(user_id);
  if (!user) return scada::StatusCode::Bad_WrongNodeId;
  if (!scada::IsInstanceOf(user, scada::id::UserType))
    return scada::StatusCode::Bad_WrongTypeId;
  // Its own with the current one; another user's with full rights too.
  // Refused before the current password is checked or counted.
  if (!(caller.is_user() && caller.user_id() == user_id) &&
      !MayChangeAccount(caller, "ChangePassword", user_id)) {
    return kAccountChangeRefused;
  }
  // Passwords are kept for numeric user ids only.
  if (!user_id.is_numeric()) return scada::StatusCode::Bad_WrongNodeId;
  // ChangePasswordNow uses the storage without testing it again and relies on this check.
  if (!password_storage_) return scada::StatusCode::Bad;
  // The name an operator logs in with.
  *user_name = scada::ToString(user->GetDisplayName());
  return scada::StatusCode::Good;
}

// Counts how often a user with this id was deleted; an id with no entry stands at 0. A change that
// starts at 0 and resumes at 1 finds that its user was deleted in between, though a node with that
// id may exist again.
uint64_t ServerNodeManager::UserGeneration(const scada::NodeId& user_id) const {
  auto i = user_generations_.find(user_id);
  return i == user_generations_.end() ? 0 : i->second;
}

scada::Status ServerNodeManager::ChangePasswordNow(
    const Caller& caller, const scada::NodeId& user_id, uint64_t generation,
    const scada::LocalizedText& current_password,
    const scada::LocalizedText& new_password) {
  // Looked up again, because the node that CheckPasswordChange saw may have been deleted during
  // the wait.
  scada::Node* user = address_space_->GetNode(user_id);
  if (!user) return scada::StatusCode::Bad_WrongNodeId;
  // The user it was started for was deleted while the check waited: as for
  // a user that is gone, since one made with its id (and no password yet)
  // is another account.
  if (UserGeneration(user_id) != generation)
    return scada::StatusCode::Bad_WrongNodeId;
  // This one status is what the caller turns into a failed attempt at the gate, so other failures
  // must not use it.
  if (!password_storage_->CheckPassword(user_id, current_password))
    return scada::StatusCode::Bad_WrongLoginCredentials;
  try {
    // Reports failure by throwing. It is caught here and not left to the guard, so that the
    // Warning can name the user whose password was not changed.
    password_storage_->SetPassword(user_id, new_password);
  } catch (const std::exception& e) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << logging::add_value("UserName",
                              scada::ToString(user->GetDisplayName()))
        << logging::add_value("UserId", NodeManagementIdText(user_id))
        << logging::add_value("ErrorString", std::string(e.what()))
        << "Can't change user password";
    return scada::StatusCode::Bad;
  }
  // The audit record of a change that happened, naming whose password and
  // who changed it; failed guesses are the login throttle's Warnings. The
  // name the user logs in with; the browse name is the node's number.
  BOOST_LOG_SEV(logger_, kLogInfo)
      << AuditRecord()
      << logging::add_value("UserName", scada::ToString(user->GetDisplayName()))
      << logging::add_value("UserId", NodeManagementIdText(user_id))
      << logging::add_value("ChangedBy", CallerName(caller))
      << logging::add_value("Address", caller.address())
      << "Changing user password";
  return scada::StatusCode::Good;
}

// Locks an item as a change of its Locked property, so the lock is stored in the database and is
// still there after a restart. It runs directly and not through Dispatch, hence it must be called
// on the manager's own thread; the status is returned, not passed to a callback.
scada::Status ServerNodeManager::LockItem(const scada::NodeId& item_id,
                                          const scada::NodeId& user_id) {
  scada::Status status = scada::StatusCode::Bad;
  GuardNodeManagement(
      "LockItem",
      [&] {
        // The empty attributes leave the item's name and value alone. The checks of ModifyNode
        // apply: an unknown item gives Bad_WrongNodeId.
        status = ModifyNode(item_id, {}, {{scada::id::Locked, true}});
      },
      [&] { status = scada::StatusCode::Bad; });
  return status;
}
