/*
 * Serves a directory tree as nodes without creating any: a read or browse resolves the nested name
 * against the tree and builds the answer on the spot. ResolveNode does this for both ReadNode and
 * BrowseNode, which then switch on the kind it found. In the other direction the manager observes
 * the tree and reports changes under the ids that GetNodeId also gives to browse results. The byte
 * budget is the state that reads change: Read refills it and file values use it up.
 */
#include "server/node_managers/file_node_manager.h"

#include <algorithm>
#include <utility>

#include "base/strings/sys_string_conversions.h"
#include "base/time/time.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/scada_node_ids.h"
#include "core/services/address_space_util.h"
#include "core/standard_node_ids.h"
#include "server/interfaces/event_notifier.h"

namespace file_node_manager_detail {

// Attributes that the node does not have.
constexpr scada::StatusCode kAttributeNotSupported =
    static_cast<scada::StatusCode>(0x8020);

// One clock reading fills both time arguments, so they are equal and tell when the value was
// served, not when the file changed.
scada::DataValue MakeValue(scada::Variant value) {
  const base::Time now = base::Time::Now();
  return scada::DataValue(std::move(value), 0, now, now);
}

// Nested names are narrow text of code page 1251; every byte has a
// character, so every name converts, but a file name that 1251 lacks
// characters for (or that was not UTF-8) never converts back to it.
base::string16 NestedNameToPath(base::StringPiece nested_name) {
  return base::SysMultiByteToWide(nested_name, base::kCodePage1251);
}

std::string PathToNestedName(base::StringPiece16 path) {
  return base::SysWideToMultiByte(path, base::kCodePage1251);
}

// The last name of a relative path, narrow.
std::string LastName(const base::string16& relative_path) {
  // In "logs\a.txt" the separator is at 4, so the name starts at 5; a path without a separator is
  // its own last name.
  const size_t separator = relative_path.find_last_of(u"\\/");
  return PathToNestedName(separator == base::string16::npos
                              ? base::StringPiece16(relative_path)
                              : base::StringPiece16(relative_path)
                                    .substr(separator + 1));
}

// 100-ns ticks since 1601 to microseconds, truncated toward zero.
base::Time FileTimeToTime(int64_t ticks) {
  // Both scales count from 1601, so only the unit changes: 19 ticks give 1 microsecond.
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(ticks / 10));
}

}  // namespace file_node_manager_detail

namespace fnd = file_node_manager_detail;

// What a nested name stands for. The kind tells which other fields are set; for kUnknown none are.
// The declaration belongs to the file type and is not owned, while the entry info is a copy,
// independent of the tree's own record.
struct FileNodeManager::ResolvedNode {
  enum Kind { kUnknown, kDirectory, kFile, kFileProperty };
  Kind kind = kUnknown;
  base::string16 relative_path;  // directory, file
  const scada::Node* declaration = nullptr;  // file property
  DirectoryEntryInfo info;                   // file property
};

FileNodeManager::FileNodeManager(scada::Node& folder,
                                 const FileNodeManagerContext& context,
                                 uint64_t read_budget)
    : FileNodeManagerContext(context),
      SyncNodeManager(folder),
      directory_type_(
          scada::GetObjectType(address_space_, scada::id::FileDirectoryType)),
      file_type_(scada::GetVariableType(address_space_, scada::id::FileType)),
      read_budget_(read_budget) {
  // Done last, when the members are set. Either type pointer may still be null here; ResolveNode
  // then refuses every name, so the code after it can dereference both.
  directory_tree_.AddObserver(*this);
}

// The tree must outlive the manager, because it is called once more here.
FileNodeManager::~FileNodeManager() { directory_tree_.RemoveObserver(*this); }

void FileNodeManager::Read(const std::vector<scada::ReadValueId>& value_ids,
                           scada::ReadCallback callback) {
  // Must precede the base call: the budget starts at zero, and what one batch left over must not
  // limit or extend the next.
  batch_budget_left_ = read_budget_;
  SyncNodeManager::Read(value_ids, std::move(callback));
}

scada::NodeId FileNodeManager::GetNodeId(
    const base::string16& relative_path) const {
  // The id comes from the path alone, without asking the tree, so it can also name an entry that
  // is already gone.
  if (relative_path.empty()) return folder().id();
  return scada::MakeNestedNodeId(folder().id(),
                                 fnd::PathToNestedName(relative_path));
}

void FileNodeManager::OnDirectoryChanged(const base::string16& relative_path) {
  scada::ModelChangeEvent event;
  event.node_id = GetNodeId(relative_path);
  event.type_definition_id = scada::id::FileDirectoryType;
  // The callback gives only the directory's path, not whether a child came or went, so both verbs
  // are set.
  event.verb = scada::ModelChangeEvent::ReferenceAdded |
               scada::ModelChangeEvent::ReferenceDeleted;
  event_notifier_.NotifyModelChanged(event);
}

void FileNodeManager::OnFileChanged(const base::string16& relative_path) {
  event_notifier_.NotifyNodeSemanticsChanged(GetNodeId(relative_path),
                                             scada::id::FileType);
}

FileNodeManager::ResolvedNode FileNodeManager::ResolveNode(
    base::StringPiece nested_name) const {
  ResolvedNode node;
  if (!directory_type_ || !file_type_) return node;
  // "a.txt$Size" splits at 5 into the file "a.txt" and the property "Size"; without a dollar the
  // whole name is a path.
  const size_t dollar = nested_name.rfind('$');
  if (dollar == base::StringPiece::npos) {
    base::string16 path = fnd::NestedNameToPath(nested_name);
    const DirectoryEntryInfo* info = directory_tree_.GetEntryInfo(path);
    if (!info) return node;
    node.kind = info->is_directory ? ResolvedNode::kDirectory
                                   : ResolvedNode::kFile;
    node.relative_path = std::move(path);
    return node;
  }
  const scada::Node* declaration = scada::FindChildDeclaration(
      *file_type_, nested_name.substr(dollar + 1));
  // ReadNode relies on this test: it casts the declaration to a variable again and uses the result
  // unchecked.
  if (!scada::AsVariable(declaration)) return node;
  const DirectoryEntryInfo* info = directory_tree_.GetEntryInfo(
      fnd::NestedNameToPath(nested_name.substr(0, dollar)));
  if (!info) return node;
  node.kind = ResolvedNode::kFileProperty;
  node.declaration = declaration;
  node.info = *info;
  return node;
}

scada::DataValue FileNodeManager::ReadNode(base::StringPiece nested_name,
                                           scada::AttributeId attribute_id) {
  using scada::AttributeId;
  const ResolvedNode node = ResolveNode(nested_name);
  switch (node.kind) {
    case ResolvedNode::kUnknown:
      return scada::DataValue(scada::StatusCode::Bad_WrongNodeId);

    case ResolvedNode::kDirectory:
    case ResolvedNode::kFile: {
      const bool is_file = node.kind == ResolvedNode::kFile;
      // A break means that the node lacks the attribute and leads to the shared return below the
      // switch; a directory's VALUE ends there too.
      switch (attribute_id) {
        case AttributeId::NODE_CLASS:
          return fnd::MakeValue(int32_t{is_file ? 2 : 1});
        case AttributeId::BROWSE_NAME:
          return fnd::MakeValue(
              scada::QualifiedName(fnd::LastName(node.relative_path), 0));
        case AttributeId::DISPLAY_NAME:
          return fnd::MakeValue(
              scada::ToLocalizedText(fnd::LastName(node.relative_path)));
        case AttributeId::VALUE: {
          if (!is_file) break;
          // The smaller limit wins. With 100 bytes left, a 60-byte file leaves 40, and a 50-byte
          // file after it reads as Bad.
          const uint64_t limit =
              std::min<uint64_t>(DirectoryTree::kMaxFileSize,
                                 batch_budget_left_);
          std::optional<std::vector<char>> content =
              directory_tree_.ReadFile(node.relative_path, limit);
          if (!content) return scada::DataValue(scada::StatusCode::Bad);
          // Needs content no longer than the limit, as the unsigned budget would wrap otherwise.
          // The size is taken before the next line moves the content away.
          batch_budget_left_ -= content->size();
          return fnd::MakeValue(scada::ByteString(std::move(*content)));
        }
        case AttributeId::DATA_TYPE:
          if (!is_file || !file_type_->data_type()) break;
          return fnd::MakeValue(file_type_->data_type()->id());
        default:
          break;
      }
      return scada::DataValue(fnd::kAttributeNotSupported);
    }

    case ResolvedNode::kFileProperty: {
      const scada::Node& declaration = *node.declaration;
      switch (attribute_id) {
        case AttributeId::NODE_CLASS:
          return fnd::MakeValue(int32_t{2});
        case AttributeId::BROWSE_NAME:
          return fnd::MakeValue(declaration.GetBrowseName());
        case AttributeId::DISPLAY_NAME:
          return fnd::MakeValue(declaration.GetDisplayName());
        case AttributeId::VALUE:
          // The values come from the entry info, not from the file's content, so they cost no
          // budget. Other declarations have no value here.
          if (declaration.id() == scada::id::LastUpdateTime)
            return fnd::MakeValue(
                fnd::FileTimeToTime(node.info.last_write_time));
          if (declaration.id() == scada::id::Size)
            return fnd::MakeValue(node.info.size);
          break;
        case AttributeId::DATA_TYPE:
          if (const scada::DataType* data_type =
                  scada::AsVariable(&declaration)->GetDataType())
            return fnd::MakeValue(data_type->id());
          break;
        default:
          break;
      }
      return scada::DataValue(fnd::kAttributeNotSupported);
    }
  }
  // Every case above returns, so only a kind outside the enum would get here.
  return scada::DataValue(scada::StatusCode::Bad_WrongNodeId);
}

scada::BrowseResult FileNodeManager::BrowseNode(
    base::StringPiece nested_name,
    const scada::BrowseDescription& description) {
  scada::BrowseResult result;
  const ResolvedNode node = ResolveNode(nested_name);
  // The collector is built on the result, so the cases below add references through it; only the
  // unknown kind sets a status directly.
  ReferenceCollector collector(address_space_, description, result);
  switch (node.kind) {
    case ResolvedNode::kUnknown:
      result.status_code = scada::StatusCode::Bad_WrongNodeId;
      break;

    case ResolvedNode::kDirectory:
      // The empty path is the folder itself, a real address-space object, so only the directories
      // below it get their type definition here.
      if (!node.relative_path.empty()) {
        collector.AddReference(scada::id::HasTypeDefinition, true,
                               directory_type_->id());
      }
      // Passing a function instead of a finished list leaves it to the collector whether the
      // directory is listed at all.
      collector.AddReferences(scada::id::Organizes, true, [&] {
        std::vector<scada::NodeId> ids;
        for (const base::string16& child :
             directory_tree_.ListChildren(node.relative_path))
          ids.push_back(GetNodeId(child));
        return ids;
      });
      break;

    case ResolvedNode::kFile:
      collector.AddReference(scada::id::HasTypeDefinition, true,
                             file_type_->id());
      collector.AddReferences(scada::id::HasProperty, true, [&] {
        std::vector<scada::NodeId> ids;
        // The file "logs\a.txt" and the declaration "Size" give "logs\a.txt$Size", the form that
        // ResolveNode takes apart. The names come from the type, so all files show the same
        // properties.
        const std::string prefix =
            fnd::PathToNestedName(node.relative_path) + "$";
        for (const scada::Reference& reference :
             scada::FilterReferences(*file_type_, scada::id::HasProperty)) {
          ids.push_back(scada::MakeNestedNodeId(
              folder().id(), prefix + reference.node->GetBrowseName().name));
        }
        return ids;
      });
      break;

    case ResolvedNode::kFileProperty: {
      const scada::NodeId type_id =
          scada::GetTypeDefinitionId(*node.declaration);
      // A declaration without a type definition adds nothing, and the result stays without
      // references.
      if (!type_id.IsNull())
        collector.AddReference(scada::id::HasTypeDefinition, true, type_id);
      break;
    }
  }
  return result;
}

// FileSystemFolder -----------------------------------------------------------

FileSystemFolder::FileSystemFolder(const FileNodeManagerContext& context)
    : FileNodeManagerContext(context) {}

FileSystemFolder::~FileSystemFolder() = default;

void FileSystemFolder::Startup() {
  // The old manager (if any) leaves the tree's observers before the new
  // one joins.
  node_manager_.reset();
  // The new manager is built before the assignment would free an old one, so without the reset
  // above both would observe the tree for a moment.
  node_manager_ = std::make_unique<FileNodeManager>(
      *this, static_cast<const FileNodeManagerContext&>(*this));
}

// Destroying the manager also ends its observation of the tree, and both service getters return
// null until the next Startup. A repeated call does nothing.
void FileSystemFolder::Shutdown() { node_manager_.reset(); }
