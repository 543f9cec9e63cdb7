// The process-wide handle verifier: knows every descriptor that a
// ScopedHandle owns, and which ScopedHandle owns it. (POSIX implementation:
// the handles are file descriptors.) Made once, on first use, and never
// destroyed; every operation may be called from any thread.
//
// The executable publishes its verifier through the exported C function
// GetHandleVerifier, so that every module of the process shares one. The
// verifier is enabled only when the process exports our own GetHandleVerifier
// (link the executable with ENABLE_EXPORTS / -rdynamic); without the export
// it only closes descriptors and tracks nothing.

#ifndef BASE_WIN_SCOPED_HANDLE_VERIFIER_H_
#define BASE_WIN_SCOPED_HANDLE_VERIFIER_H_

#include <sys/types.h>

#include <atomic>
#include <unordered_map>

#include "base/debug/stack_trace.h"

namespace base {
class Lock;
}  // namespace base

namespace base::win::internal {

struct ScopedHandleVerifierInfo {
  const void* owner;
  const void* pc1;
  const void* pc2;
  base::debug::StackTrace stack;
  pid_t thread_id;
};

// Hashes the four bytes of a descriptor value.
struct HandleHash {
  size_t operator()(int handle) const;
};

class ScopedHandleVerifier {
 public:
  explicit ScopedHandleVerifier(bool enabled);
  ScopedHandleVerifier(const ScopedHandleVerifier&) = delete;
  ScopedHandleVerifier& operator=(const ScopedHandleVerifier&) = delete;

  // The active verifier, installed on first use.
  static ScopedHandleVerifier* Get();

  // Closes `handle`. An fd that is not open (EBADF) is a fatal check. EINTR
  // has still released the fd: true. Other errors (an I/O error reported at
  // close) have released it too, but return false.
  virtual bool CloseHandle(int handle);
  virtual void StartTracking(int handle, const void* owner, const void* pc1,
                             const void* pc2);
  virtual void StopTracking(int handle, const void* owner, const void* pc1,
                            const void* pc2);
  // From now on only closes; tracking and close notifications do nothing.
  virtual void Disable();
  // For a hook on the system's close: a tracked descriptor closed behind its
  // owner's back is a fatal check. Nothing installs such a hook here.
  virtual void OnHandleBeingClosed(int handle);
  // The base address of the module (executable or shared object) that holds
  // this verifier.
  virtual const void* GetModule() const;

  bool enabled() const;

 private:
  // The verifier is never destroyed; there is no virtual destructor on
  // purpose, as other modules only ever hold a pointer to it.
  ~ScopedHandleVerifier() = delete;

  static ScopedHandleVerifier* InstallVerifier();

  const base::debug::StackTrace creation_stack_;
  std::atomic<bool> enabled_;
  base::Lock* const lock_;
  std::unordered_map<int, ScopedHandleVerifierInfo, HandleHash> map_;
};

}  // namespace base::win::internal

// Returns the process's active verifier (a
// base::win::internal::ScopedHandleVerifier*), installing it on first use.
extern "C" __attribute__((visibility("default"))) void* GetHandleVerifier();

#endif  // BASE_WIN_SCOPED_HANDLE_VERIFIER_H_
