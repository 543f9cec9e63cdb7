// The plain object classes that the node factory makes for configured
// records: `User` (its access rights) and `TsFormat` (the texts and colours
// that show a discrete value), and `MemberProperty<T>`, the typed property
// that such objects hold as members.
//
// Owned by the address space once the factory has registered them; their
// properties are owned by the object and registered as static nodes under
// nested ids. io thread.

#ifndef SERVER_NODE_MANAGERS_SERVER_OBJECTS_H_
#define SERVER_NODE_MANAGERS_SERVER_OBJECTS_H_

#include <string>

#include "core/address_space/node.h"
#include "core/address_space/node_builder.h"
#include "core/address_space/property.h"
#include "core/localized_text.h"

// A `scada::Property<T>` that unlinks its references when it is destroyed.
// A property links itself to its declaration's type and its owner while the
// owner is being built; when a later member's constructor throws, the
// members built so far are destroyed, and without this the type nodes would
// keep references to destroyed nodes.
template <class T>
class MemberProperty : public scada::Property<T> {
 public:
  using scada::Property<T>::Property;
  ~MemberProperty() override { scada::DeleteAllReferences(*this); }
};

class User : public scada::Object {
 public:
  explicit User(scada::NodeBuilder& builder);

  int access_rights() const { return access_rights_.value(); }

 private:
  MemberProperty<int> access_rights_;
};

class TsFormat : public scada::Object {
 public:
  explicit TsFormat(scada::NodeBuilder& builder);

  const scada::LocalizedText& open_label() const { return open_label_.value(); }
  const scada::LocalizedText& close_label() const {
    return close_label_.value();
  }
  int open_color() const { return open_color_.value(); }
  int close_color() const { return close_color_.value(); }

 private:
  // The labels are declared as LocalizedText: kept wide, so that Cyrillic
  // labels read back as they were written.
  MemberProperty<scada::LocalizedText> open_label_;
  MemberProperty<scada::LocalizedText> close_label_;
  MemberProperty<int> open_color_;
  MemberProperty<int> close_color_;
};

#endif  // SERVER_NODE_MANAGERS_SERVER_OBJECTS_H_
