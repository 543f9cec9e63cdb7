// `CreateScadaAddressSpace`: builds the server's own type model of namespace
// 7 (top folders, property categories, object, variable, data and reference
// types with their properties and data variables, enumerations, and the
// built-in historical database `System` and user `root`) into an address
// space that already holds the standard and static nodes.
//
// Called once by the server node manager's start-up, on the start-up thread
// before the io_context runs and before any configuration record is read.

#ifndef CORE_TYPE_MODEL_SCADA_ADDRESS_SPACE_H_
#define CORE_TYPE_MODEL_SCADA_ADDRESS_SPACE_H_

class AddressSpaceImpl;
class NodeFactory;

// `node_factory` makes the nodes that the server implements with classes of
// its own: the top folders, `Aliases`, `FileSystem`, `System` and `root`.
// Its results are not looked at: a node it refuses is simply missing, the
// links to it are skipped and the build goes on. The nodes that need no
// server class are made by a generic node factory over `address_space`,
// whose `scada::Status` exceptions (such as Bad_DuplicateNodeId) leave this
// function; the nodes made until then stay. Building a second time over the
// same address space therefore throws Bad_DuplicateNodeId at the first such
// node and changes nothing that the first build registered.
void CreateScadaAddressSpace(AddressSpaceImpl& address_space,
                             NodeFactory& node_factory);

#endif  // CORE_TYPE_MODEL_SCADA_ADDRESS_SPACE_H_
