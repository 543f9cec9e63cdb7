// `AnalogItem`: a data item of numbers. Raw channel values are scaled
// linearly (Conversion 1) from the raw range IrLo..IrHi to EuLo..EuHi,
// simulation levels (0..1) to EuLo..EuHi; values within Deadband of zero
// read as zero; changes smaller than Aperture are dropped; the limit band
// of each value against the four limits goes into its qualifier.
//
// Made by the node factory for every data item type but the discrete ones
// (the base DataItemType included). Owned by the address space; io thread.

#ifndef SERVER_ITEMS_ANALOG_ITEM_H_
#define SERVER_ITEMS_ANALOG_ITEM_H_

#include <limits>
#include <string>

#include "core/address_space/property.h"
#include "core/localized_text.h"
#include "core/variant.h"
#include "server/items/data_item.h"

class AnalogItem : public DataItem {
 public:
  // A limit whose value does not convert to a number reads as this, and a
  // limit of exactly this value counts as not set (the smallest normal
  // float).
  static constexpr double kUnsetLimit = std::numeric_limits<float>::min();

  // Builds the properties from the type model's declarations, which
  // `builder` must find. `data_type` may be null.
  AnalogItem(scada::NodeBuilder& builder, const DataItemContext& context,
             const scada::DataType* data_type);
  ~AnalogItem() override;

  scada::Property<std::string>& display_format_pattern() {
    return display_format_pattern_;
  }
  scada::Property<int>& conversion() { return conversion_; }
  scada::Property<bool>& clamping() { return clamping_; }
  scada::Property<double>& eu_lo() { return eu_lo_; }
  scada::Property<double>& eu_hi() { return eu_hi_; }
  scada::Property<double>& ir_lo() { return ir_lo_; }
  scada::Property<double>& ir_hi() { return ir_hi_; }
  const scada::Property<scada::Variant>& limit_lo() const { return limit_lo_; }
  const scada::Property<scada::Variant>& limit_hi() const { return limit_hi_; }
  const scada::Property<scada::Variant>& limit_lolo() const {
    return limit_lolo_;
  }
  const scada::Property<scada::Variant>& limit_hihi() const {
    return limit_hihi_;
  }
  scada::Property<scada::Variant>& limit_lo() { return limit_lo_; }
  scada::Property<scada::Variant>& limit_hi() { return limit_hi_; }
  scada::Property<scada::Variant>& limit_lolo() { return limit_lolo_; }
  scada::Property<scada::Variant>& limit_hihi() { return limit_hihi_; }
  scada::Property<scada::LocalizedText>& engineering_units() {
    return engineering_units_;
  }
  scada::Property<double>& aperture() { return aperture_; }
  scada::Property<double>& deadband() { return deadband_; }

  // The limit band (scada::qualifier::Limit) of `x`.
  int LimitState(double x) const;

  // DataItem:
  scada::Variant ConvertValue(const scada::Variant& raw,
                              scada::Qualifier qualifier) const override;
  void AdjustQualifier(scada::DataValue& value) const override;
  bool IsChangeSignificant(const scada::DataValue& current,
                           const scada::DataValue& value) const override;

 protected:
  // DataItem:
  void ReadSettings() override;

 private:
  // What every value reads, kept together; limits that do not convert
  // to a number are kUnsetLimit.
  struct Settings {
    double limit_lolo = kUnsetLimit;
    double limit_hihi = kUnsetLimit;
    double limit_lo = kUnsetLimit;
    double limit_hi = kUnsetLimit;
    double deadband = 0;
    double aperture = 0;
    int conversion = 0;
  };
  // The scale, read only when it applies.
  struct Scale {
    double eu_lo = 0;
    double eu_hi = 0;
    double ir_lo = 0;
    double ir_hi = 0;
  };

  // Ahead of the properties, next to the data item's per-value state.
  Settings settings_;
  Scale scale_;

  scada::Property<std::string> display_format_pattern_;
  ItemSetting<int> conversion_;
  scada::Property<bool> clamping_;
  ItemSetting<double> eu_lo_;
  ItemSetting<double> eu_hi_;
  ItemSetting<double> ir_lo_;
  ItemSetting<double> ir_hi_;
  ItemSetting<scada::Variant> limit_lo_;
  ItemSetting<scada::Variant> limit_hi_;
  ItemSetting<scada::Variant> limit_lolo_;
  ItemSetting<scada::Variant> limit_hihi_;
  scada::Property<scada::LocalizedText> engineering_units_;
  ItemSetting<double> aperture_;
  ItemSetting<double> deadband_;
};

#endif  // SERVER_ITEMS_ANALOG_ITEM_H_
