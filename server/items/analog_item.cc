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
      deadband_(builder, *this, id::Deadband) {}

AnalogItem::~AnalogItem() = default;

int AnalogItem::LimitState(double x) const {
  const double lolo = ReadAnalogLimit(limit_lolo_);
  if (lolo != kUnsetLimit && x < lolo) return scada::qualifier::LOLO;
  const double hihi = ReadAnalogLimit(limit_hihi_);
  if (hihi != kUnsetLimit && x > hihi) return scada::qualifier::HIHI;
  const double lo = ReadAnalogLimit(limit_lo_);
  if (lo != kUnsetLimit && x < lo) return scada::qualifier::LO;
  const double hi = ReadAnalogLimit(limit_hi_);
  if (hi != kUnsetLimit && x > hi) return scada::qualifier::HI;
  return scada::qualifier::NORMAL;
}

scada::Variant AnalogItem::ConvertValue(const scada::Variant& raw,
                                        scada::Qualifier qualifier) const {
  if (raw.is_null()) return scada::Variant();

  // The scale is read only when it applies: each property lives in its own
  // node, and a thousand items per value make every read a cache miss.
  double result = 0;
  if (qualifier & scada::qualifier::SIMULATED) {
    const double eu_lo = eu_lo_.value();
    result = raw.GetOr(0.0) * (eu_hi_.value() - eu_lo) + eu_lo;
  } else {
    double x = 0;
    if (!ReadAnalogNumber(raw, x)) return raw;
    if (conversion_.value() != 0) {
      const double eu_lo = eu_lo_.value();
      const double ir_lo = ir_lo_.value();
      result = (x - ir_lo) / (ir_hi_.value() - ir_lo) *
                   (eu_hi_.value() - eu_lo) +
               eu_lo;
    } else {
      result = x;
    }
  }

  const double deadband = deadband_.value();
  if (deadband >= kAnalogEpsilon && std::fabs(result) < deadband) result = 0;
  return scada::Variant(result);
}

void AnalogItem::AdjustQualifier(scada::DataValue& value) const {
  DataItem::AdjustQualifier(value);
  double x = 0;
  const int limit =
      ReadAnalogNumber(value.value, x) ? LimitState(x) : scada::qualifier::NORMAL;
  value.qualifier = scada::qualifier::WithLimit(value.qualifier, limit);
}

bool AnalogItem::IsChangeSignificant(const scada::DataValue& current,
                                     const scada::DataValue& value) const {
  const double aperture = aperture_.value();
  double a = 0;
  double b = 0;
  if (!(aperture >= kAnalogEpsilon) || !ReadAnalogNumber(current.value, a) ||
      !ReadAnalogNumber(value.value, b)) {
    return true;
  }
  // No distance to NaN passes a comparison: a value turning into NaN, or
  // back into a number, is always a change.
  if (std::isnan(a) != std::isnan(b)) return true;
  return std::fabs(b - a) >= aperture;
}
