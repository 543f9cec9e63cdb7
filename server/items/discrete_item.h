// `DiscreteItem`: a data item of two states. Raw channel values become
// booleans, inverted when Inverted is set; simulation levels of 0.5 and
// above read as true. Every change counts.
//
// Made by the node factory for DiscreteItemType and its subtypes. Owned by
// the address space; io thread.

#ifndef SERVER_ITEMS_DISCRETE_ITEM_H_
#define SERVER_ITEMS_DISCRETE_ITEM_H_

#include "core/address_space/property.h"
#include "server/items/data_item.h"

class DiscreteItem : public DataItem {
 public:
  // Builds the properties from the type model's declarations, which
  // `builder` must find. `data_type` may be null.
  DiscreteItem(scada::NodeBuilder& builder, const DataItemContext& context,
               const scada::DataType* data_type);
  ~DiscreteItem() override;

  scada::Property<bool>& inverted() { return inverted_; }

  // DataItem:
  scada::Variant ConvertValue(const scada::Variant& raw,
                              scada::Qualifier qualifier) const override;
  bool IsChangeSignificant(const scada::DataValue& current,
                           const scada::DataValue& value) const override;

 protected:
  // DataItem:
  void ReadSettings() override;

 private:
  ItemSetting<bool> inverted_;
  bool inverted_setting_ = false;
};

#endif  // SERVER_ITEMS_DISCRETE_ITEM_H_
