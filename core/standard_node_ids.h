// The standard node identifiers of namespace 0, in the OPC UA numbering:
// the folders, reference types, data types, object and variable types and
// the Mandatory modelling rule that every address space starts with.

#ifndef CORE_STANDARD_NODE_IDS_H_
#define CORE_STANDARD_NODE_IDS_H_

#include "core/node_id.h"

namespace scada::id {

// Data types.
inline const scada::NodeId Boolean{1, 0};
inline const scada::NodeId Int32{6, 0};
inline const scada::NodeId UInt32{7, 0};
inline const scada::NodeId Int64{8, 0};
inline const scada::NodeId UInt64{9, 0};
inline const scada::NodeId Double{11, 0};
inline const scada::NodeId String{12, 0};
inline const scada::NodeId DateTime{13, 0};
inline const scada::NodeId ByteString{15, 0};
inline const scada::NodeId NodeId{17, 0};
inline const scada::NodeId LocalizedText{21, 0};
inline const scada::NodeId BaseDataType{24, 0};

// Reference types.
inline const scada::NodeId References{31, 0};
inline const scada::NodeId NonHierarchicalReferences{32, 0};
inline const scada::NodeId HierarchicalReferences{33, 0};
inline const scada::NodeId Organizes{35, 0};
inline const scada::NodeId HasModellingRule{37, 0};
inline const scada::NodeId HasTypeDefinition{40, 0};
inline const scada::NodeId Aggregates{44, 0};
inline const scada::NodeId HasSubtype{45, 0};
inline const scada::NodeId HasProperty{46, 0};
inline const scada::NodeId HasComponent{47, 0};

// Object and variable types.
inline const scada::NodeId BaseObjectType{58, 0};
inline const scada::NodeId FolderType{61, 0};
inline const scada::NodeId BaseVariableType{62, 0};
inline const scada::NodeId PropertyType{68, 0};

// Objects.
inline const scada::NodeId ModellingRule_Mandatory{78, 0};
inline const scada::NodeId RootFolder{84, 0};
inline const scada::NodeId ObjectsFolder{85, 0};
inline const scada::NodeId TypesFolder{86, 0};
inline const scada::NodeId ModellingRules{87, 0};

}  // namespace scada::id

#endif  // CORE_STANDARD_NODE_IDS_H_
