#include "base/threading/at_exit.h"

#include <atomic>
#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"

namespace base {

namespace {

// The innermost live manager. Read on any thread that registers.
std::atomic<AtExitManager*> g_top_manager{nullptr};

}  // namespace

AtExitManager::AtExitManager()
    : next_manager_(g_top_manager.load(std::memory_order_acquire)) {
  g_top_manager.store(this, std::memory_order_release);
}

AtExitManager::~AtExitManager() {
  AtExitManager* top = g_top_manager.load(std::memory_order_acquire);
  if (!top) return;
  DCHECK_EQ(this, top) << "at-exit managers destroyed out of order";
  RunCallbacks();
  g_top_manager.store(next_manager_, std::memory_order_release);
  // Closures registered while the callbacks ran are destroyed unrun with
  // the stack.
}

// static
void AtExitManager::RegisterCallback(AtExitCallbackType func, void* param) {
  DCHECK(func);
  RegisterClosure(BindOnce(func, param));
}

// static
void AtExitManager::RegisterClosure(OnceClosure task) {
  AtExitManager* manager = g_top_manager.load(std::memory_order_acquire);
  if (!manager) return;
  std::lock_guard<std::mutex> lock(manager->lock_);
  manager->stack_.push_back(std::move(task));
}

// static
void AtExitManager::RunCallbacks() {
  AtExitManager* manager = g_top_manager.load(std::memory_order_acquire);
  if (!manager) return;
  std::vector<OnceClosure> tasks;
  {
    std::lock_guard<std::mutex> lock(manager->lock_);
    tasks.swap(manager->stack_);
    manager->processing_ = true;
  }
  // The lock is not held while user code runs: a callback may register
  // more, which wait in the manager's stack.
  while (!tasks.empty()) {
    OnceClosure task = std::move(tasks.back());
    tasks.pop_back();
    std::move(task).Run();
  }
}

}  // namespace base
