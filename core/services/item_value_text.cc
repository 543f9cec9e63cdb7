/*
 * Builds an item's display text in two stages. The item's type first decides how the bare text is
 * made: a state label, a patterned number with units, or the value's own text. Option bits then
 * put the bad mark behind that text and the quality letters in front of it.
 */
#include "core/services/item_value_text.h"

#include <string>

#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/services/address_space_util.h"
#include "core/services/number_format.h"

namespace scada {

namespace {

// Grey, 0x7F7F7F.
constexpr char16_t kUnitsColor[] = u"&color:8355711;";

LocalizedText FormatDiscrete(const Node& node, const Variant& value) {
  bool state = false;
  if (!value.Get(state)) return {};
  // The format's label is used even when it is empty; the built-in words serve only items without
  // a format.
  if (const Node* format = GetTsFormat(node)) {
    return GetPropertyValue(*format, state ? id::CloseLabel : id::OpenLabel)
        .GetOr(LocalizedText());
  }
  return state ? u"Вкл" : u"Откл";
}

LocalizedText FormatAnalog(const Node& node, const Variant& value,
                           int options) {
  double number = 0;
  if (!value.Get(number)) return {};
  std::string pattern =
      GetPropertyValue(node, id::DisplayFormat).GetOr(std::string());
  LocalizedText units =
      GetPropertyValue(node, id::EngineeringUnits).GetOr(LocalizedText());
  LocalizedText text =
      ToLocalizedText(FormatDoubleWithPattern(number, pattern));
  // The colour bit has an effect only together with the units bit, and without units no trailing
  // space is left.
  if ((options & kItemValueUnits) && !units.empty()) {
    text += u' ';
    if (options & kItemValueColorUnits) text += kUnitsColor;
    text += units;
  }
  return text;
}

// Each else-if chain gives at most one letter: failed hides misconfigured, which hides offline,
// and manual hides backup. The remaining letters are independent and keep this fixed order.
LocalizedText QualityPrefix(const Node& node, Qualifier qualifier) {
  LocalizedText letters;
  if (qualifier & qualifier::FAILED)
    letters += u'Н';
  else if (qualifier & qualifier::MISCONFIGURED)
    letters += u'К';
  else if (qualifier & qualifier::OFFLINE)
    letters += u'С';
  if (qualifier & qualifier::MANUAL)
    letters += u'Р';
  else if (qualifier & qualifier::BACKUP)
    letters += u'2';
  // The lock comes from the item's property, not from the qualifier, so a value with qualifier 0
  // can still get a prefix.
  if (GetPropertyValue(node, id::Locked).GetOr(false)) letters += u'Б';
  if (qualifier & qualifier::STALE) letters += u'У';
  if (qualifier & qualifier::LIMIT_MASK) letters += u'В';
  if (letters.empty()) return {};
  return u"[" + letters + u"] ";
}

}  // namespace

LocalizedText FormatItemValue(const Node& node, const Variant& value,
                              Qualifier qualifier, int options) {
  LocalizedText text;
  if (IsInstanceOf(&node, id::DiscreteItemType))
    text = FormatDiscrete(node, value);
  else if (IsInstanceOf(&node, id::AnalogItemType))
    text = FormatAnalog(node, value, options);
  else
    text = value.GetOr(LocalizedText());

  if ((options & kItemValueMarkBad) && (qualifier & qualifier::BAD))
    text += u'?';
  if (options & kItemValueQualityPrefix)
    text.insert(0, QualityPrefix(node, qualifier));
  return text;
}

}  // namespace scada
