// The live value source behind a variable, and the monitored items that
// watch it.
//
// `scada::VariableHandle` keeps the last `scada::DataValue` and the time of
// its last change and hands every new value, in the publisher's call stack,
// to the subscribed `scada::VariableMonitoredItem`s. Devices, data items and
// node variables publish through it; client subscriptions and the OPC UA
// endpoint receive through monitored items.
//
// A handle is always owned by `std::shared_ptr`: its monitored items, the
// component that publishes into it and, during a delivery, the handle itself
// hold it. Receivers may create, subscribe and destroy monitored items of
// the same handle (their own or others) while a value is being delivered.
//
// io thread only; no locks.

#ifndef CORE_ADDRESS_SPACE_VARIABLE_HANDLE_H_
#define CORE_ADDRESS_SPACE_VARIABLE_HANDLE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/time/time.h"
#include "core/address_space/observer_list.h"
#include "core/attribute_service.h"
#include "core/callbacks.h"
#include "core/data_value.h"
#include "core/event.h"
#include "core/node_id.h"
#include "core/status.h"
#include "core/variant.h"

namespace scada {

class Variable;
class VariableMonitoredItem;

class VariableHandle : public std::enable_shared_from_this<VariableHandle> {
 public:
  VariableHandle(const VariableHandle&) = delete;
  VariableHandle& operator=(const VariableHandle&) = delete;
  virtual ~VariableHandle();

  // Both answer `callback` (when set) with Bad_WrongMethodId unless a
  // subclass overrides them.
  virtual void Write(AttributeId attribute_id, const Variant& value,
                     const WriteFlags& flags, const NodeId& user_id,
                     StatusCallback callback);
  virtual void Call(const NodeId& method_id,
                    const std::vector<Variant>& arguments,
                    const NodeId& user_id, StatusCallback callback);

  // Publishes a value. One identical to the current value in every field is
  // dropped. A value that is not older than the current one is stored (a
  // change of value or qualifier also moves the change time to its source
  // time). Every non-identical value, stored or not, reaches each subscribed
  // item.
  void UpdateData(const DataValue& data_value);

  // qualifier := (qualifier & ~clear) | set, republished when it changed. A
  // handle that never had a value publishes an EMPTY value with qualifier
  // `set`, stamped now.
  void UpdateQualifier(uint32_t clear, uint32_t set);

  // UpdateQualifier(0, FAILED).
  void SetFailed();

  const DataValue& last_value() const { return value_; }
  base::Time change_time() const { return change_time_; }

 protected:
  VariableHandle();
  // Starts from `value` and `change_time`; nobody is notified.
  VariableHandle(DataValue value, base::Time change_time);

 private:
  friend class VariableMonitoredItem;

  DataValue value_;
  base::Time change_time_;
  ObserverList<VariableMonitoredItem> items_;
};

// The plain handle, for values that belong to no variable (statistics).
class VariableHandleImpl : public VariableHandle {
 public:
  static std::shared_ptr<VariableHandleImpl> Create();

 protected:
  VariableHandleImpl() = default;
};

// The handle of a `scada::Variable`, made only by the variable's
// GetVariableHandle. Write and Call go to the variable; once the variable is
// destroyed (or, after its Shutdown, has made a new handle) they answer
// Bad_WrongNodeId.
class NodeVariableHandle : public VariableHandle {
 public:
  NodeVariableHandle(Variable& variable, DataValue value,
                     base::Time change_time);
  // Unlinks itself from a variable that still points at it.
  ~NodeVariableHandle() override;

  // Null once the variable is gone.
  virtual Variable* GetVariable() const;

  // VariableHandle:
  void Write(AttributeId attribute_id, const Variant& value,
             const WriteFlags& flags, const NodeId& user_id,
             StatusCallback callback) override;
  void Call(const NodeId& method_id, const std::vector<Variant>& arguments,
            const NodeId& user_id, StatusCallback callback) override;

 private:
  friend class Variable;

  // Null once the variable is destroyed.
  Variable* variable_;
  // Set when the variable shut down and let go of this handle.
  bool forgotten_ = false;
};

// A subscription: its creator sets the handlers, then calls Subscribe.
// Destroying the item ends the delivery.
class MonitoredItem {
 public:
  MonitoredItem();
  MonitoredItem(const MonitoredItem&) = delete;
  MonitoredItem& operator=(const MonitoredItem&) = delete;
  virtual ~MonitoredItem();

  virtual void Subscribe() = 0;

  void set_data_change_handler(DataChangeHandler handler) {
    data_change_handler_ = std::move(handler);
  }
  void set_event_handler(EventHandler handler) {
    event_handler_ = std::move(handler);
  }
  const DataChangeHandler& data_change_handler() const {
    return data_change_handler_;
  }
  const EventHandler& event_handler() const { return event_handler_; }

  // Call the handler when it is set. The handler may destroy this item.
  void ForwardData(const DataValue& data_value) const {
    if (data_change_handler_) data_change_handler_(data_value);
  }
  void ForwardEvent(const Status& status, const Event& event) const {
    if (event_handler_) event_handler_(status, event);
  }

 private:
  DataChangeHandler data_change_handler_;
  EventHandler event_handler_;
};

// The monitored item over a handle. Registered with the handle from its
// construction, silent until Subscribe.
class VariableMonitoredItem : public MonitoredItem {
 public:
  explicit VariableMonitoredItem(std::shared_ptr<VariableHandle> handle);
  // Unregisters, then releases the handle (which may destroy it).
  ~VariableMonitoredItem() override;

  // MonitoredItem: delivers the current value at once when it has a server
  // time, then every published value.
  void Subscribe() override;

  bool subscribed() const { return subscribed_; }
  const std::shared_ptr<VariableHandle>& handle() const { return handle_; }

 private:
  std::shared_ptr<VariableHandle> handle_;
  bool subscribed_ = false;
};

// A new item over `handle` (null for a null handle), owned by the caller.
std::unique_ptr<MonitoredItem> CreateMonitoredItem(
    std::shared_ptr<VariableHandle> handle);

}  // namespace scada

#endif  // CORE_ADDRESS_SPACE_VARIABLE_HANDLE_H_
