// `FormatItemValue`: the display text of a data item's value as item events
// show it: discrete labels, analog numbers in the item's display format with
// engineering units, and the quality markers. Texts use "." as the decimal
// point. io thread (it reads the item's properties).

#ifndef CORE_SERVICES_ITEM_VALUE_TEXT_H_
#define CORE_SERVICES_ITEM_VALUE_TEXT_H_

#include "core/address_space/node.h"
#include "core/data_value.h"
#include "core/localized_text.h"
#include "core/variant.h"

namespace scada {

// Option bits of FormatItemValue.
enum ItemValueTextOptions : int {
  // "?" after the text of a value whose qualifier has the BAD bit.
  kItemValueMarkBad = 1,
  // The quality letters in brackets before the text.
  kItemValueQualityPrefix = 2,
  // The engineering units of an analog item after the number.
  kItemValueUnits = 4,
  // The units in grey ("&color:8355711;" before them).
  kItemValueColorUnits = 8,
  // What the item events pass.
  kItemValueDefault =
      kItemValueMarkBad | kItemValueQualityPrefix | kItemValueUnits,
};

// The text of `value` for the item `node`. A value that does not convert
// for the item's kind gives an empty text (the markers still apply).
LocalizedText FormatItemValue(const Node& node, const Variant& value,
                              Qualifier qualifier, int options);

}  // namespace scada

#endif  // CORE_SERVICES_ITEM_VALUE_TEXT_H_
