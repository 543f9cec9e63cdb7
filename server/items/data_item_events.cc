// Change detection and the change events of data items.

#include <string>
#include <vector>

#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/services/item_value_text.h"
#include "server/interfaces/event_notifier.h"
#include "server/items/analog_item.h"
#include "server/items/data_item.h"

// Works in four steps: drop what changes nothing, raise events, move the change time, store. The
// order matters, because the tests against current need the value as it was before SetValue.
void DataItem::Commit(const scada::DataValue& value,
                      const scada::NodeId& user_id) {
  const scada::DataValue& current = this->value();
  if (value == current) return;

  // Only a newer value of unchanged qualifier can be dropped as insignificant. An older one goes
  // on, since it may still owe an event.
  const bool newer = scada::IsNewerOrSame(value, current);
  if (newer && value.qualifier == current.qualifier &&
      !IsChangeSignificant(current, value)) {
    return;
  }

  // Values that reach this item again while it stores this one are kept by
  // their channels, not applied.
  const bool was_updating = updating_;
  updating_ = true;

  GenerateEvents(value, newer, user_id);

  // The variable keeps the change time as its owner sets it: a stored
  // change of value or qualifier moves it, as the handle does.
  if (newer && (!(value.value == current.value) ||
                value.qualifier != current.qualifier)) {
    set_change_time(value.source_time);
  }
  SetValue(value);

  // Restores the earlier state instead of clearing it, so a nested Commit does not end the guard
  // of the outer one.
  updating_ = was_updating;
}

// Compares with event_reference_, the last value that passed here as newer, and not with the
// stored value. Older values leave the reference alone.
void DataItem::GenerateEvents(const scada::DataValue& value, bool newer,
                              const scada::NodeId& user_id) {
  namespace q = scada::qualifier;
  namespace mask_bits = scada::change_mask;

  // A BAD value returns before the reference is replaced, so the next usable value is compared
  // with the last one that was not BAD.
  if (value.source_time.is_null() || (value.qualifier & q::BAD)) return;

  uint32_t mask = 0;
  if (newer) {
    const scada::Qualifier reference = event_reference_.qualifier;
    if (IsDiscrete() && !(value.value == event_reference_.value))
      mask = mask_bits::STATE;
    // Plain assignment loses nothing here, as the new mask contains STATE, the only bit that can
    // be set so far.
    if (q::GetLimit(reference) != q::GetLimit(value.qualifier))
      mask = mask_bits::STATE | mask_bits::LIMIT;
    if ((reference ^ value.qualifier) & q::BAD) mask |= mask_bits::BAD;
    if ((reference ^ value.qualifier) & q::MANUAL) mask |= mask_bits::MANUAL;
    event_reference_ = value;
    if ((reference ^ value.qualifier) & q::BACKUP) mask |= mask_bits::BACKUP;
  } else if ((value.qualifier & q::SPORADIC) && IsDiscrete()) {
    // Nothing is compared for a late spontaneous value: it reports its state even when that equals
    // the current one.
    mask = mask_bits::STATE;
  }

  if (mask == 0) return;
  // Stands after the zero check, so a repeated manual value with no other change raises no event.
  if (value.qualifier & q::MANUAL) mask |= mask_bits::STATE;

  const scada::Event event = BuildItemEvent(mask, value, user_id);
  // A mask may yield no text, for example a limit change on an item that is not of AnalogItemType.
  // Such an event is dropped.
  if (!event.message.empty()) event_notifier_.NotifyEvent(event);
}

// Collects one text per reported change and joins them with "; ". The event carries the source
// time of the value, not the time of the call.
scada::Event DataItem::BuildItemEvent(uint32_t change_mask,
                                      const scada::DataValue& value,
                                      const scada::NodeId& user_id) const {
  namespace q = scada::qualifier;
  namespace mask_bits = scada::change_mask;

  std::vector<scada::LocalizedText> texts;
  const bool manual = (value.qualifier & q::MANUAL) != 0;

  if ((change_mask & (mask_bits::STATE | mask_bits::BAD)) && IsDiscrete())
    texts.push_back(u"Изменение состояния");

  if ((change_mask & mask_bits::LIMIT) &&
      scada::IsInstanceOf(this, scada::id::AnalogItemType)) {
    const auto* analog = dynamic_cast<const AnalogItem*>(this);
    const int limit = q::GetLimit(value.qualifier);
    auto limit_text = [&](const char16_t* prefix, const scada::Variant& limit) {
      return prefix +
             scada::FormatItemValue(*this, limit, 0, scada::kItemValueDefault);
    };
    if (analog && limit == q::LO)
      texts.push_back(limit_text(u"Значение < ", analog->limit_lo().value()));
    else if (analog && limit == q::HI)
      texts.push_back(limit_text(u"Значение > ", analog->limit_hi().value()));
    else if (analog && limit == q::LOLO)
      texts.push_back(
          limit_text(u"Авария: Значение < ", analog->limit_lolo().value()));
    else if (analog && limit == q::HIHI)
      texts.push_back(
          limit_text(u"Авария: Значение > ", analog->limit_hihi().value()));
    else
      texts.push_back(u"Значение в норме");
  }

  if (change_mask & mask_bits::BACKUP) {
    texts.push_back((value.qualifier & q::BACKUP)
                        ? u"Переключен на основной источник"
                        : u"Переключен на резервный источник");
  }

  if ((change_mask & mask_bits::MANUAL) || manual) {
    texts.push_back(manual ? u"Ручной ввод"
                           : u"Ручной ввод заменен значением из канала");
  }

  // Manual input names the lock state even when LOCK is not in the mask.
  if ((change_mask & mask_bits::LOCK) || manual) {
    texts.push_back(locked_.value()
                        ? u"Блокировка"
                        : u"Блокировка снята");
  }

  scada::Event event;
  event.time = value.source_time;
  event.change_mask = change_mask;
  event.severity = static_cast<uint32_t>(severity_.value());
  event.node_id = id();
  event.user_id = user_id;
  event.value = value.value;
  event.qualifier = value.qualifier;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) event.message += u"; ";
    event.message += texts[i];
  }
  return event;
}
