// Control of data items: writes forwarded to the item's output node, one
// control event per completed step.

#include <utility>

#include "core/attribute_service.h"
#include "core/node_id.h"
#include "server/interfaces/event_notifier.h"
#include "server/items/analog_item.h"
#include "server/items/data_item.h"
#include "server/items/scada_expression.h"

scada::Event DataItem::MakeControlEvent(const scada::Variant& value,
                                        const scada::NodeId& user_id,
                                        bool select) const {
  scada::Event event;
  event.change_mask = scada::change_mask::CONTROL;
  event.severity = static_cast<uint32_t>(severity_.value());
  event.node_id = id();
  event.user_id = user_id;
  event.value = value;
  event.qualifier = 0;
  event.message = select ? u"Подготовка к управлению" : u"Управление";
  return event;
}

void DataItem::Write(scada::AttributeId attribute_id,
                     const scada::Variant& value,
                     const scada::WriteFlags& flags,
                     const scada::NodeId& user_id,
                     scada::StatusCallback callback) {
  if (attribute_id != scada::AttributeId::VALUE) {
    // An attribute the items do not write.
    callback(scada::Status::FromFullCode(0x80200000));
    return;
  }

  // A write that comes back while this item forwards one (an Output naming
  // the item, or a chain back to it) would loop.
  if (forwarding_) {
    callback(scada::StatusCode::Bad_WrongMethodId);
    return;
  }

  const std::string& output = output_.value();
  scada::NodeId output_id;
  if (!ParseItemNodeId(output, output_id))
    output_id = scada::NodeIdFromScadaString(output);
  if (output_id.IsNull()) {
    callback(scada::StatusCode::Bad_WrongMethodId);
    return;
  }

  scada::WriteFlags output_flags = flags;
  if (dynamic_cast<const AnalogItem*>(this)) output_flags.set_analog();

  scada::Event event = MakeControlEvent(value, user_id, flags.select());
  forwarding_ = true;
  // The output acts for no user, whoever commanded: the user is named for
  // the records of the command only, so an Output can never change what
  // only a user with rights may change (the accounts).
  attribute_service_.Write(
      scada::WriteValue{output_id, scada::AttributeId::VALUE, value,
                        output_flags},
      scada::Caller::PassedOnFor(user_id, id()),
      [&notifier = event_notifier_, event = std::move(event),
       callback = std::move(callback)](scada::Status&& status) mutable {
        const scada::LocalizedText text =
            status.bad() ? scada::ToLocalizedText(status) : u"Выполнено";
        event.time = base::Time::Now();
        event.message += u" - ";
        event.message += text;
        notifier.NotifyEvent(event);
        callback(std::move(status));
      });
  forwarding_ = false;
}
