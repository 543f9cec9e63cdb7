// Control of data items: writes forwarded to the item's output node, one
// control event per completed step.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/attribute_service.h"
#include "core/node_id.h"
#include "server/interfaces/event_notifier.h"
#include "server/items/analog_item.h"
#include "server/items/data_item.h"
#include "server/items/scada_expression.h"
#include "server/logging/log.h"
#include "server/logging/log_rate_limiter.h"

namespace {

// What the operator needs to find the control that a station or slave left
// unanswered: the item, its output channel, the device and the address.
struct TimedOutControl {
  std::string node_id;
  base::string16 item;
  std::string output;
  bool select = false;
  std::string value;
};

// The number the device was sent, as it was sent (a command's true is 1).
std::string ControlValueText(const scada::Variant& value) {
  double number = 0;
  return value.Get(number) ? scada::ToString(scada::Variant(number))
                           : scada::ToString(value);
}

void LogControlTimeout(const TimedOutControl& control, uint64_t count) {
  static BoostLogger logger = MakeBoostLogger("DataItem");
  const size_t bang = control.output.find('!');
  // Empty attributes are left out of the line.
  BOOST_LOG_SEV(logger, kLogWarning)
      << boost::log::add_value("NodeId", control.node_id)
      << boost::log::add_value("Item", control.item)
      << boost::log::add_value("Output", control.output)
      << boost::log::add_value("Device", control.output.substr(0, bang))
      << boost::log::add_value("Address", control.output.substr(bang + 1))
      << boost::log::add_value(
             "Phase", std::string(control.select ? "Select" : "Execute"))
      << boost::log::add_value("Value", control.value)
      << boost::log::add_value(
             "Count", count == 1 ? std::string() : std::to_string(count))
      << "Control timed out: the device did not answer the command";
}

}  // namespace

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
  // A device channel ("IEC_DEV.1!5001", braces or not) is where a command
  // may go unanswered; an Output naming another item leaves the line to
  // that item.
  std::optional<TimedOutControl> control;
  if (output_id.is_string() &&
      output_id.GetStringId().find('!') != std::string::npos) {
    if (!control_timeout_limiter_)
      control_timeout_limiter_ = std::make_shared<LogRateLimiter>();
    control = TimedOutControl{scada::NodeIdToScadaString(id()), display_name(),
                              output_id.GetStringId(), flags.select(),
                              ControlValueText(value)};
  }
  forwarding_ = true;
  // The output acts for no user, whoever commanded: the user is named for
  // the records of the command only, so an Output can never change what
  // only a user with rights may change (the accounts).
  attribute_service_.Write(
      scada::WriteValue{output_id, scada::AttributeId::VALUE, value,
                        output_flags},
      scada::Caller::PassedOnFor(user_id, id()),
      [&notifier = event_notifier_, event = std::move(event),
       control = std::move(control), limiter = control_timeout_limiter_,
       callback = std::move(callback)](scada::Status&& status) mutable {
        if (control && status.code() == scada::StatusCode::Bad_Timeout) {
          if (const uint64_t count = limiter->Count())
            LogControlTimeout(*control, count);
        }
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
