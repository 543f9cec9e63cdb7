// Callbacks to run when the process's at-exit manager goes away. The process
// entry makes one AtExitManager at its start and destroys it when it
// returns; the destructor runs every registered callback, the last
// registered first. Managers nest: a new one shadows the current one until
// it is destroyed (tests use this for a clean slate). Registration is
// thread-safe; the manager itself is made and destroyed on one thread.

#ifndef BASE_THREADING_AT_EXIT_H_
#define BASE_THREADING_AT_EXIT_H_

#include <mutex>
#include <vector>

#include "base/functional/callback.h"

namespace base {

class AtExitManager {
 public:
  using AtExitCallbackType = void (*)(void*);

  // Becomes the current manager, in front of the previous one.
  AtExitManager();
  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;
  // Runs the callbacks and makes the previous manager current again.
  // Callbacks registered while they run are destroyed unrun.
  ~AtExitManager();

  // Registers `func(param)` with the current manager.
  static void RegisterCallback(AtExitCallbackType func, void* param);

  // Registers `task` with the current manager. Without a current manager,
  // the task is dropped.
  static void RegisterClosure(OnceClosure task);

  // Runs the current manager's callbacks now, last registered first, each
  // once. Callbacks registered meanwhile wait for the next run.
  static void RunCallbacks();

 private:
  std::mutex lock_;
  std::vector<OnceClosure> stack_;
  bool processing_ = false;
  AtExitManager* next_manager_;
};

}  // namespace base

#endif  // BASE_THREADING_AT_EXIT_H_
