/*
 * Turns raw channel values into booleans, using a copy of the Inverted property that ReadSettings
 * refreshes and ConvertValue reads.
 */
#include "server/items/discrete_item.h"

#include "core/scada_node_ids.h"

DiscreteItem::DiscreteItem(scada::NodeBuilder& builder,
                           const DataItemContext& context,
                           const scada::DataType* data_type)
    : DataItem(builder, context, data_type),
      inverted_(builder, *this, scada::id::Inverted) {
  // A virtual call from the base constructor cannot reach this override, so the copy is first
  // filled here, once inverted_ exists.
  DiscreteItem::ReadSettings();
}

DiscreteItem::~DiscreteItem() = default;

void DiscreteItem::ReadSettings() {
  DataItem::ReadSettings();
  inverted_setting_ = inverted_.value();
}

scada::Variant DiscreteItem::ConvertValue(const scada::Variant& raw,
                                          scada::Qualifier qualifier) const {
  // Null stays null; inversion would otherwise turn a missing value into true.
  if (raw.is_null()) return scada::Variant();
  // Simulated levels skip inversion: 0.7 gives true even when inverted_setting_ is set.
  if (qualifier & scada::qualifier::SIMULATED)
    return scada::Variant(raw.GetOr(0.0) >= 0.5);
  const bool state = raw.GetOr(false);
  return scada::Variant(inverted_setting_ ? !state : state);
}

bool DiscreteItem::IsChangeSignificant(const scada::DataValue& current,
                                       const scada::DataValue& value) const {
  return true;
}
