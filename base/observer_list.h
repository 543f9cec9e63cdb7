// A list of non-owning observer pointers that tolerates changes while it is
// being notified: observers may add or remove themselves or others, and the
// list itself may be destroyed, from inside a notification.
//
// Removing during a pass only nulls the slot; the slots are compacted when
// the outermost pass ends. A pass re-reads the size before every step, so
// observers appended during a pass are visited in that same pass. A pass
// whose list is destroyed under it stops at once without touching the list.
//
// Owned by its user (the address space, a variable handle, the server's
// managers). Not thread-safe: one thread uses it, in the server the io
// thread. Neither copyable nor movable, since passes point at it.

#ifndef BASE_OBSERVER_LIST_H_
#define BASE_OBSERVER_LIST_H_

#include <algorithm>
#include <cstddef>
#include <vector>

namespace base {

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// A pass links its stack frame into `passes_` only while it runs and
// unlinks it however it ends.
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
template <class T>
class ObserverList {
 public:
  ObserverList() = default;
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  ~ObserverList() {
    for (Pass* pass = passes_; pass; pass = pass->outer) pass->list = nullptr;
  }

  // Appends `observer` unless it is already in the list.
  void AddObserver(T* observer) {
    if (!observer || HasObserver(observer)) return;
    observers_.push_back(observer);
  }

  // Does nothing for an observer that is not in the list.
  void RemoveObserver(T* observer) {
    auto i = std::find(observers_.begin(), observers_.end(), observer);
    if (i == observers_.end() || !observer) return;
    if (passes_) {
      *i = nullptr;
      has_null_slots_ = true;
    } else {
      observers_.erase(i);
    }
  }

  bool HasObserver(const T* observer) const {
    return observer && std::find(observers_.begin(), observers_.end(),
                                 observer) != observers_.end();
  }

  // True when no live observer is registered.
  bool empty() const {
    return std::all_of(observers_.begin(), observers_.end(),
                       [](const T* observer) { return !observer; });
  }

  bool in_pass() const { return passes_ != nullptr; }

  // Calls `function(T&)` for each live observer, in index order. An
  // exception from an observer ends the pass as if it had returned.
  template <class Function>
  void ForEach(Function&& function) {
    Pass pass(*this);
    // `pass.list` turns null when the list is destroyed by an observer; from
    // then on nothing of the list may be touched.
    for (size_t i = 0; pass.list && i < observers_.size(); ++i) {
      T* observer = observers_[i];
      if (observer) function(*observer);
    }
  }

  // The slots, nulls included while a pass runs. For tests and inspection.
  const std::vector<T*>& slots() const { return observers_; }

 private:
  // One running pass, linked from the innermost to the outermost. It
  // unlinks itself however the pass ends, so the list never keeps a pointer
  // to a finished pass.
  struct Pass {
    explicit Pass(ObserverList& list) : list(&list), outer(list.passes_) {
      list.passes_ = this;
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (list) list->EndPass(*this);
    }

    ObserverList* list;
    Pass* outer;
  };

  void EndPass(const Pass& pass) {
    passes_ = pass.outer;
    if (!passes_ && has_null_slots_) {
      observers_.erase(
          std::remove(observers_.begin(), observers_.end(), nullptr),
          observers_.end());
      has_null_slots_ = false;
    }
  }

  std::vector<T*> observers_;
  Pass* passes_ = nullptr;
  bool has_null_slots_ = false;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace base

#endif  // BASE_OBSERVER_LIST_H_
