// Any bytes as the nested name of a file-system node, resolved, read and
// browsed by the file node manager over a fixed directory tree (plain
// files, a subdirectory, names with "$" and non-ASCII letters, links to
// "..", to "." and to a file and a directory outside): whatever the name,
// no content from outside the tree is ever read.
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/strings/sys_string_conversions.h"
#include "common/logger.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "server/interfaces/event_notifier.h"
#include "server/node_managers/file_node_manager.h"

namespace {

namespace fs = std::filesystem;

// What every file outside the tree holds, and no file inside.
constexpr char kForeign[] = "FOREIGN CONTENT";

class NullNotifier : public EventNotifier {
 public:
  void NotifyEvent(const scada::Event&) override {}
  void NotifyModelChanged(const scada::ModelChangeEvent&) override {}
  void NotifyNodeSemanticsChanged(const scada::NodeId&,
                                  const scada::NodeId&) override {}
};

std::string MakeFuzzTree() {
  std::string pattern =
      (fs::temp_directory_path() / "fuzz_files_XXXXXX").string();
  if (!mkdtemp(pattern.data())) abort();
  const fs::path base(pattern);
  fs::create_directories(base / "tree" / "sub" / "deeper");
  fs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "secret") << kForeign;
  std::ofstream(base / "secret") << kForeign;
  const fs::path tree = base / "tree";
  std::ofstream(tree / "a.txt") << "a";
  std::ofstream(tree / "x$Size") << "dollar";
  std::ofstream(tree / "Файл") << "cyrillic";
  std::ofstream(tree / "sub" / "b") << "b";
  std::ofstream(tree / "sub" / "deeper" / "c") << "c";
  fs::create_symlink("..", tree / "sub" / "up");
  fs::create_symlink(".", tree / "self");
  fs::create_symlink("../secret", tree / "secret_link");
  fs::create_symlink("../outside", tree / "outside_link");
  fs::create_symlink(base / "outside" / "secret", tree / "absolute_link");
  // Never destroyed: the exit handler reads it.
  static const std::string* const made = new std::string(pattern);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(*made, ec);
  });
  return tree.string();
}

struct FuzzFiles {
  FuzzFiles()
      : space(std::make_shared<NestedLogger>()),
        tree(io_context, base::FilePath(MakeFuzzTree())) {
    boost::log::core::get()->set_logging_enabled(false);
    GenericNodeFactory factory(space);
    CreateScadaAddressSpace(space, factory);
    manager = std::make_unique<FileNodeManager>(
        *space.GetNode(scada::id::FileSystem),
        FileNodeManagerContext{tree, space, notifier});
  }

  boost::asio::io_context io_context;
  AddressSpaceImpl2 space;
  NullNotifier notifier;
  DirectoryTree tree;
  std::unique_ptr<FileNodeManager> manager;
};

void CheckNotForeign(const scada::DataValue& value) {
  if (const auto* bytes = value.value.get_if<scada::ByteString>()) {
    if (std::string(bytes->begin(), bytes->end()) == kForeign) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzFiles* files = new FuzzFiles;
  const std::string nested_name(reinterpret_cast<const char*>(data), size);
  const scada::NodeId node_id =
      scada::MakeNestedNodeId(scada::id::FileSystem, nested_name);

  files->manager->Read(
      {{node_id, scada::AttributeId::NODE_CLASS},
       {node_id, scada::AttributeId::BROWSE_NAME},
       {node_id, scada::AttributeId::VALUE},
       {node_id, scada::AttributeId::DATA_TYPE}},
      [](scada::Status&&, std::vector<scada::DataValue>&& values) {
        for (const scada::DataValue& value : values) CheckNotForeign(value);
      });
  files->manager->Browse(
      {{node_id, scada::BrowseDirection::Both, scada::id::References, true}},
      [](scada::Status&&, std::vector<scada::BrowseResult>&&) {});

  // The tree itself, given the name as a relative path.
  const base::string16 path =
      base::SysMultiByteToWide(nested_name, base::kCodePage1251);
  if (auto content = files->tree.ReadFile(path)) {
    if (std::string(content->begin(), content->end()) == kForeign) abort();
  }
  files->tree.ListChildren(path);
  return 0;
}
