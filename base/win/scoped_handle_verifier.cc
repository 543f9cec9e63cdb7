#include "base/win/scoped_handle_verifier.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <ostream>

#include "base/hash/hash.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"

namespace base::win::internal {

namespace {

// The lines the fatal checks report, which crash reports are sorted by.
constexpr int kCloseFailedLine = 73;
constexpr int kAlreadyTrackedLine = 168;
constexpr int kNotTrackedLine = 184;
constexpr int kWrongOwnerLine = 192;
constexpr int kClosedBehindOwnerLine = 218;

using GetHandleVerifierFunction = void* (*)();

std::atomic<ScopedHandleVerifier*> g_active_verifier{nullptr};

// Guards the handle tables and the installation. Never destroyed, so that
// handles closed during process exit still find it.
Lock* GetLock() {
  static Lock* const lock = new Lock;
  return lock;
}

// True while this thread closes a handle through a verifier, so that a close
// hook can tell our own closes from foreign ones.
thread_local bool t_closing = false;

// Writes an entry into a fatal message, which is the crash report's only
// record of who owned the handle.
void DescribeEntry(std::ostream& os, int handle,
                   const ScopedHandleVerifierInfo& info,
                   const debug::StackTrace& creation_stack) {
  os << "fd " << handle << " is owned by " << info.owner << " (thread "
     << info.thread_id << ", pc " << info.pc1 << " / " << info.pc2
     << "), registered at:\n"
     << info.stack << "Handle verifier created at:\n"
     << creation_stack;
}

}  // namespace

size_t HandleHash::operator()(int handle) const {
  static_assert(sizeof(handle) == 4);
  return Hash(&handle, sizeof(handle));
}

ScopedHandleVerifier::ScopedHandleVerifier(bool enabled)
    : enabled_(enabled), lock_(GetLock()) {}

// static
ScopedHandleVerifier* ScopedHandleVerifier::Get() {
  ScopedHandleVerifier* verifier =
      g_active_verifier.load(std::memory_order_acquire);
  if (verifier) return verifier;
  return InstallVerifier();
}

// static
ScopedHandleVerifier* ScopedHandleVerifier::InstallVerifier() {
  // All under the lock, so that a race makes only one verifier. Another
  // module's GetHandleVerifier takes only its own lock.
  AutoLock lock(*GetLock());
  ScopedHandleVerifier* verifier =
      g_active_verifier.load(std::memory_order_acquire);
  if (verifier) return verifier;

  void* exported = dlsym(RTLD_DEFAULT, "GetHandleVerifier");
  if (!exported) {
    // The process does not publish a verifier: only close handles.
    verifier = new ScopedHandleVerifier(false);
  } else if (exported == reinterpret_cast<void*>(&GetHandleVerifier)) {
    verifier = new ScopedHandleVerifier(true);
  } else {
    // Another module of the process owns the verifier: share it.
    verifier = static_cast<ScopedHandleVerifier*>(
        reinterpret_cast<GetHandleVerifierFunction>(exported)());
  }
  g_active_verifier.store(verifier, std::memory_order_release);
  return verifier;
}

bool ScopedHandleVerifier::CloseHandle(int handle) {
  const bool enabled = enabled_.load(std::memory_order_relaxed);
  if (enabled) t_closing = true;
  bool released = true;
  if (close(handle) != 0) {
    const int error = errno;
    if (error == EBADF) {
      LogMessage(__FILE__, kCloseFailedLine, "false").stream()
          << "close(" << handle << ") failed: the descriptor is not open";
    } else if (error != EINTR) {
      // The descriptor is released all the same (POSIX leaves it closed on
      // Linux), but an I/O error reported at close is no success.
      released = false;
    }
  }
  if (enabled) t_closing = false;
  return released;
}

void ScopedHandleVerifier::StartTracking(int handle, const void* owner,
                                         const void* pc1, const void* pc2) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  const pid_t thread_id = gettid();
  AutoLock lock(*lock_);
  auto [it, inserted] = map_.try_emplace(
      handle, ScopedHandleVerifierInfo{owner, pc1, pc2, debug::StackTrace(),
                                       thread_id});
  if (!inserted) {
    LogMessage message(__FILE__, kAlreadyTrackedLine, "false");
    message.stream() << "fd " << handle << " adopted by " << owner
                     << " while tracked. ";
    DescribeEntry(message.stream(), handle, it->second, creation_stack_);
  }
}

void ScopedHandleVerifier::StopTracking(int handle, const void* owner,
                                        const void* pc1, const void* pc2) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  AutoLock lock(*lock_);
  auto it = map_.find(handle);
  if (it == map_.end()) {
    LogMessage(__FILE__, kNotTrackedLine, "false").stream()
        << "fd " << handle << " released by " << owner << " is not tracked";
    return;
  }
  if (it->second.owner != owner) {
    LogMessage message(__FILE__, kWrongOwnerLine, "false");
    message.stream() << "fd " << handle << " released by " << owner
                     << ", not by its owner. ";
    DescribeEntry(message.stream(), handle, it->second, creation_stack_);
    return;
  }
  map_.erase(it);
}

void ScopedHandleVerifier::Disable() {
  enabled_.store(false, std::memory_order_relaxed);
}

void ScopedHandleVerifier::OnHandleBeingClosed(int handle) {
  if (!enabled_.load(std::memory_order_relaxed) || t_closing) return;
  AutoLock lock(*lock_);
  auto it = map_.find(handle);
  if (it != map_.end()) {
    LogMessage message(__FILE__, kClosedBehindOwnerLine, "false");
    message.stream() << "fd " << handle << " closed behind its owner. ";
    DescribeEntry(message.stream(), handle, it->second, creation_stack_);
  }
}

const void* ScopedHandleVerifier::GetModule() const {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&GetHandleVerifier), &info) == 0)
    return nullptr;
  return info.dli_fbase;
}

bool ScopedHandleVerifier::enabled() const {
  return enabled_.load(std::memory_order_relaxed);
}

}  // namespace base::win::internal

extern "C" void* GetHandleVerifier() {
  return base::win::internal::ScopedHandleVerifier::Get();
}
