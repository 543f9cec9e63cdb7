/*
 * Builds the built-in nodes of an address space and joins them into one tree. The member
 * initialisers give the nodes their ids and names, then the constructor body registers them as
 * static nodes and adds the references between them. Below root_folder, each node has one parent,
 * reached by Organizes or HasSubtype; HasTypeDefinition links run across that tree. The destructor
 * removes the references again while the members are still alive.
 */
#include "core/address_space/standard_address_space.h"

#include "core/address_space/address_space_impl.h"
#include "core/standard_node_ids.h"

// Initialisation follows the declaration order in the class, so base_data_type is already built
// when base_variable_type and property_type take its address. That address stays valid because the
// class cannot be copied or assigned. Nodes given an empty display name show their browse name
// instead: Boolean, for example, displays as "Bool".
StandardAddressSpace::StandardAddressSpace(AddressSpaceImpl& address_space)
    : root_folder(scada::id::RootFolder, scada::QualifiedName("RootFolder"),
                  u"Корневая папка"),
      objects_folder(scada::id::ObjectsFolder,
                     scada::QualifiedName("ObjectsFolder"), u"Объекты"),
      types_folder(scada::id::TypesFolder, scada::QualifiedName("TypesFolder"),
                   u"Типы"),
      references(scada::id::References, scada::QualifiedName("References"), {}),
      // The two base reference types are browsed in the singular.
      hierarchical_reference(scada::id::HierarchicalReferences,
                             scada::QualifiedName("HierarchicalReference"), {}),
      non_hierarchical_reference(
          scada::id::NonHierarchicalReferences,
          scada::QualifiedName("NonHierarchicalReference"), {}),
      aggregates(scada::id::Aggregates, scada::QualifiedName("Aggregates"), {}),
      has_property(scada::id::HasProperty, scada::QualifiedName("HasProperty"),
                   {}),
      has_component(scada::id::HasComponent,
                    scada::QualifiedName("HasComponent"), {}),
      has_subtype(scada::id::HasSubtype, scada::QualifiedName("HasSubtype"),
                  {}),
      has_type_definition(scada::id::HasTypeDefinition,
                          scada::QualifiedName("HasTypeDefinition"), {}),
      has_modelling_rule(scada::id::HasModellingRule,
                         scada::QualifiedName("HasModellingRule"), {}),
      organizes(scada::id::Organizes, scada::QualifiedName("Organizes"), {}),
      base_data_type(scada::id::BaseDataType,
                     scada::QualifiedName("BaseDataType"), {}),
      bool_type(scada::id::Boolean, scada::QualifiedName("Bool"), {}),
      int32_type(scada::id::Int32, scada::QualifiedName("Int32"), {}),
      uint32_type(scada::id::UInt32, scada::QualifiedName("UInt32"), {}),
      int64_type(scada::id::Int64, scada::QualifiedName("Int64"), {}),
      uint64_type(scada::id::UInt64, scada::QualifiedName("UInt64"), {}),
      double_type(scada::id::Double, scada::QualifiedName("Double"), {}),
      string_type(scada::id::String, scada::QualifiedName("String"), {}),
      localized_text_type(scada::id::LocalizedText,
                          scada::QualifiedName("LocalizedText"), {}),
      node_id_type(scada::id::NodeId, scada::QualifiedName("NodeId"), {}),
      byte_string_type(scada::id::ByteString,
                       scada::QualifiedName("ByteString"), {}),
      date_time_type(scada::id::DateTime, scada::QualifiedName("DateTime"), {}),
      base_object_type(scada::id::BaseObjectType,
                       scada::QualifiedName("BaseObjectType"), {}),
      folder_type(scada::id::FolderType, scada::QualifiedName("FolderType"),
                  {}),
      modelling_rules(scada::id::ModellingRules,
                      scada::QualifiedName("ModellingRules"), {}),
      mandatory(scada::id::ModellingRule_Mandatory,
                scada::QualifiedName("Mandatory"), {}),
      base_variable_type(scada::id::BaseVariableType,
                         scada::QualifiedName("BaseVariableType"), {},
                         &base_data_type),
      property_type(scada::id::PropertyType,
                    scada::QualifiedName("PropertyType"), {}, &base_data_type) {
  // Lists the 31 members in declaration order. A new member has to be added here to be found by
  // id, to the destructor's list to be unlinked, and to the links below to appear in the tree; the
  // node count in the unit test changes with it.
  scada::Node* nodes[] = {
      &root_folder,
      &objects_folder,
      &types_folder,
      &references,
      &hierarchical_reference,
      &non_hierarchical_reference,
      &aggregates,
      &has_property,
      &has_component,
      &has_subtype,
      &has_type_definition,
      &has_modelling_rule,
      &organizes,
      &base_data_type,
      &bool_type,
      &int32_type,
      &uint32_type,
      &int64_type,
      &uint64_type,
      &double_type,
      &string_type,
      &localized_text_type,
      &node_id_type,
      &byte_string_type,
      &date_time_type,
      &base_object_type,
      &folder_type,
      &modelling_rules,
      &mandatory,
      &base_variable_type,
      &property_type,
  };
  // Registration comes before linking, so both ends of the references below are already known to
  // the address space.
  for (scada::Node* node : nodes) address_space.AddStaticNode(*node);

  using scada::AddReference;
  // The arguments are the reference type, the source and the target. has_type_definition and
  // organizes serve as link types here before they get their own place in the tree, which works
  // because the members are fully constructed by now.
  AddReference(has_type_definition, root_folder, folder_type);
  AddReference(has_type_definition, objects_folder, folder_type);
  AddReference(organizes, root_folder, objects_folder);
  AddReference(has_type_definition, types_folder, folder_type);
  AddReference(organizes, root_folder, types_folder);
  // First of four Organizes links from types_folder, followed by those to base_data_type,
  // base_object_type and base_variable_type. The unit test compares them as a sequence, so moving
  // one of these calls past another makes it fail.
  AddReference(organizes, types_folder, references);
  AddReference(has_subtype, references, hierarchical_reference);
  AddReference(has_subtype, hierarchical_reference, aggregates);
  AddReference(has_subtype, hierarchical_reference, organizes);
  // has_property and has_component reach hierarchical_reference through aggregates, two subtype
  // steps up, whereas organizes is one step below it.
  AddReference(has_subtype, aggregates, has_property);
  AddReference(has_subtype, aggregates, has_component);
  // has_subtype is both the type and the target of this reference, so the node refers to itself as
  // a link type.
  AddReference(has_subtype, hierarchical_reference, has_subtype);
  AddReference(has_subtype, references, non_hierarchical_reference);
  // Placed in the non-hierarchical branch, so a subtype test against HierarchicalReferences is
  // false for type definitions and modelling rules.
  AddReference(has_subtype, non_hierarchical_reference, has_type_definition);
  AddReference(has_subtype, non_hierarchical_reference, has_modelling_rule);
  AddReference(organizes, types_folder, base_data_type);
  // The eleven data types are direct subtypes of base_data_type; none derives from another, so
  // Int32 and Int64, for instance, are siblings.
  for (scada::DataType* data_type :
       {&bool_type, &int32_type, &uint32_type, &int64_type, &uint64_type,
        &double_type, &string_type, &localized_text_type, &node_id_type,
        &byte_string_type, &date_time_type}) {
    AddReference(has_subtype, base_data_type, *data_type);
  }
  AddReference(organizes, types_folder, base_object_type);
  AddReference(has_subtype, base_object_type, folder_type);
  AddReference(organizes, types_folder, base_variable_type);
  AddReference(has_subtype, base_variable_type, property_type);
  // The modelling rules sit below objects_folder, not types_folder: modelling_rules is an instance
  // of FolderType, and mandatory is a plain object of BaseObjectType inside it.
  AddReference(has_type_definition, modelling_rules, folder_type);
  AddReference(organizes, objects_folder, modelling_rules);
  AddReference(has_type_definition, mandatory, base_object_type);
  AddReference(organizes, modelling_rules, mandatory);
}

// A destructor body runs before the members are destroyed, so the nodes and the reference types
// that label their links all still exist during the unlinking. The list is the constructor's in
// reverse and has to name the same 31 nodes.
StandardAddressSpace::~StandardAddressSpace() {
  // The owner unlinks everything first; this only matters for an owner that
  // did not, so that no node outside keeps a pointer to a destroyed member.
  scada::Node* nodes[] = {
      &property_type,
      &base_variable_type,
      &mandatory,
      &modelling_rules,
      &folder_type,
      &base_object_type,
      &date_time_type,
      &byte_string_type,
      &node_id_type,
      &localized_text_type,
      &string_type,
      &double_type,
      &uint64_type,
      &int64_type,
      &uint32_type,
      &int32_type,
      &bool_type,
      &base_data_type,
      &organizes,
      &has_modelling_rule,
      &has_type_definition,
      &has_subtype,
      &has_component,
      &has_property,
      &aggregates,
      &non_hierarchical_reference,
      &hierarchical_reference,
      &references,
      &types_folder,
      &objects_folder,
      &root_folder,
  };
  for (scada::Node* node : nodes) scada::DeleteAllReferences(*node);
}
