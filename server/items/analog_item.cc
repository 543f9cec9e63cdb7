/*
 * Turns raw readings into engineering values, marks them with the limit they exceed, and decides
 * whether a new value differs enough from the current one to count as a change. ReadSettings
 * copies the configuration properties into plain numbers in `settings_` and `scale_`; the value
 * methods work from those copies alone, so a changed property has no effect until ReadSettings
 * runs again.
 */
#include "server/items/analog_item.h"

#include <cmath>

#include "core/scada_node_ids.h"

namespace {

namespace id = scada::id;

// Below this a deadband or aperture counts as not set.
constexpr double kAnalogEpsilon = std::numeric_limits<double>::epsilon();

// The value as a number. Values and limits of analog items are nearly
// always doubles or empty: those are read here without the general
// conversion, which every value would otherwise pay for several times.
bool ReadAnalogNumber(const scada::Variant& value, double& x) {
  if (const double* held = value.get_if<double>()) {
    x = *held;
    return true;
  }
  if (value.is_null()) return false;
  return value.Get(x);
}

// A limit as a number; kUnsetLimit when it does not convert.
double ReadAnalogLimit(const scada::Property<scada::Variant>& limit) {
  double x = 0;
  return ReadAnalogNumber(limit.value(), x) ? x : AnalogItem::kUnsetLimit;
}

}  // namespace

AnalogItem::AnalogItem(scada::NodeBuilder& builder,
                       const DataItemContext& context,
                       const scada::DataType* data_type)
    : DataItem(builder, context, data_type),
      display_format_pattern_(builder, *this, id::DisplayFormat),
      conversion_(builder, *this, id::AnalogItemType_Conversion),
      clamping_(builder, *this, id::Clamping),
      eu_lo_(builder, *this, id::EuLo),
      eu_hi_(builder, *this, id::EuHi),
      ir_lo_(builder, *this, id::IrLo),
      ir_hi_(builder, *this, id::IrHi),
      limit_lo_(builder, *this, id::LimitLo),
      limit_hi_(builder, *this, id::LimitHi),
      limit_lolo_(builder, *this, id::LimitLoLo),
      limit_hihi_(builder, *this, id::LimitHiHi),
      engineering_units_(builder, *this, id::EngineeringUnits),
      aperture_(builder, *this, id::Aperture),
      deadband_(builder, *this, id::Deadband) {
  // Called from the body, because the properties it copies must have been constructed first.
  AnalogItem::ReadSettings();
}

AnalogItem::~AnalogItem() = default;

void AnalogItem::ReadSettings() {
  DataItem::ReadSettings();
  settings_.limit_lolo = ReadAnalogLimit(limit_lolo_);
  settings_.limit_hihi = ReadAnalogLimit(limit_hihi_);
  settings_.limit_lo = ReadAnalogLimit(limit_lo_);
  settings_.limit_hi = ReadAnalogLimit(limit_hi_);
  settings_.deadband = deadband_.value();
  settings_.aperture = aperture_.value();
  settings_.conversion = conversion_.value();
  scale_.eu_lo = eu_lo_.value();
  scale_.eu_hi = eu_hi_.value();
  scale_.ir_lo = ir_lo_.value();
  scale_.ir_hi = ir_hi_.value();
}

// Outer limits go first, as a value beyond them is normally past the inner ones too: with LOLO at
// 5 and LO at 10, 3 gives LOLO and 7 gives LO. The comparisons are strict, so a value equal to a
// limit does not exceed it, and NaN exceeds none.
int AnalogItem::LimitState(double x) const {
  const Settings& s = settings_;
  if (s.limit_lolo != kUnsetLimit && x < s.limit_lolo)
    return scada::qualifier::LOLO;
  if (s.limit_hihi != kUnsetLimit && x > s.limit_hihi)
    return scada::qualifier::HIHI;
  if (s.limit_lo != kUnsetLimit && x < s.limit_lo) return scada::qualifier::LO;
  if (s.limit_hi != kUnsetLimit && x > s.limit_hi) return scada::qualifier::HI;
  return scada::qualifier::NORMAL;
}

scada::Variant AnalogItem::ConvertValue(const scada::Variant& raw,
                                        scada::Qualifier qualifier) const {
  if (raw.is_null()) return scada::Variant();

  double result = 0;
  if (qualifier & scada::qualifier::SIMULATED) {
    // A simulated value is a fraction of the engineering range, whatever the conversion setting:
    // 0.5 over 20 to 220 gives 120.
    result = raw.GetOr(0.0) * (scale_.eu_hi - scale_.eu_lo) + scale_.eu_lo;
  } else {
    double x = 0;
    // A value that is not a number passes through unchanged, without scaling or deadband.
    if (!ReadAnalogNumber(raw, x)) return raw;
    if (settings_.conversion != 0) {
      // Maps the input range linearly onto the engineering range: with 4 to 20 onto 0 to 100, 12
      // gives 8 / 16 * 100 = 50.
      result = (x - scale_.ir_lo) / (scale_.ir_hi - scale_.ir_lo) *
                   (scale_.eu_hi - scale_.eu_lo) +
               scale_.eu_lo;
    } else {
      result = x;
    }
  }

  const double deadband = settings_.deadband;
  // The deadband lies around zero and applies to the scaled result: 0.5 turns -0.3 into 0 but
  // leaves 0.5 alone.
  if (deadband >= kAnalogEpsilon && std::fabs(result) < deadband) result = 0;
  return scada::Variant(result);
}

void AnalogItem::AdjustQualifier(scada::DataValue& value) const {
  // The base class goes first, since the limit is then merged into the qualifier it leaves.
  DataItem::AdjustQualifier(value);
  double x = 0;
  const int limit =
      ReadAnalogNumber(value.value, x) ? LimitState(x) : scada::qualifier::NORMAL;
  value.qualifier = scada::qualifier::WithLimit(value.qualifier, limit);
}

bool AnalogItem::IsChangeSignificant(const scada::DataValue& current,
                                     const scada::DataValue& value) const {
  const double aperture = settings_.aperture;
  double a = 0;
  double b = 0;
  // Written as a negated `>=` so that a NaN aperture also counts as not set. Without an aperture,
  // or without two numbers to compare, every update is significant.
  if (!(aperture >= kAnalogEpsilon) || !ReadAnalogNumber(current.value, a) ||
      !ReadAnalogNumber(value.value, b)) {
    return true;
  }
  // No distance to NaN passes a comparison: a value turning into NaN, or
  // back into a number, is always a change.
  if (std::isnan(a) != std::isnan(b)) return true;
  // With an aperture of 2, a step from 10 to 11.5 is ignored and one to 12 counts. NaN followed by
  // NaN is no change.
  return std::fabs(b - a) >= aperture;
}
