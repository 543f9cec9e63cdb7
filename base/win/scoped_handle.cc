/*
 * Keeps a descriptor and the verifier's record of its owner in step. Set closes the previous
 * descriptor before it registers the new one, Take drops the record and hands the number back, and
 * Close drops the record and then closes. A move is a Take from the source followed by a Set here,
 * so it needs no tracking code of its own.
 */
#include "base/win/scoped_handle.h"

#include <errno.h>

#include "base/win/scoped_handle_verifier.h"

// The address the current function was called from, and an address inside
// the function itself (the return address of a call that is never inlined).
#define SCOPED_HANDLE_CALLER_PC __builtin_return_address(0)

namespace base::win {

namespace {

__attribute__((noinline)) const void* GetProgramCounter() {
  return __builtin_extract_return_addr(__builtin_return_address(0));
}

internal::ScopedHandleVerifier* Verifier() {
  return internal::ScopedHandleVerifier::Get();
}

}  // namespace

// static
bool HandleTraits::CloseHandle(int handle) {
  return Verifier()->CloseHandle(handle);
}

// static
void VerifierTraits::StartTracking(int handle, const void* owner,
                                   const void* pc1, const void* pc2) {
  Verifier()->StartTracking(handle, owner, pc1, pc2);
}

// static
void VerifierTraits::StopTracking(int handle, const void* owner,
                                  const void* pc1, const void* pc2) {
  Verifier()->StopTracking(handle, owner, pc1, pc2);
}

ScopedHandle::ScopedHandle(int handle) { Set(handle); }

ScopedHandle::ScopedHandle(ScopedHandle&& other) { Set(other.Take()); }

ScopedHandle& ScopedHandle::operator=(ScopedHandle&& other) {
  if (this != &other) Set(other.Take());
  return *this;
}

ScopedHandle::~ScopedHandle() { Close(); }

void ScopedHandle::Set(int handle) {
  // Without this return, Close would release the very descriptor being adopted.
  if (handle == handle_) return;
  const int saved_errno = errno;
  // Runs for -1 too, so Set(-1) empties the object. The close inside may change errno, hence the
  // saved copy.
  Close();
  if (HandleTraits::IsHandleValid(handle)) {
    handle_ = handle;
    VerifierTraits::StartTracking(handle, this, SCOPED_HANDLE_CALLER_PC,
                                  GetProgramCounter());
  }
  errno = saved_errno;
}

int ScopedHandle::Take() {
  const int handle = handle_;
  if (IsValid()) {
    VerifierTraits::StopTracking(handle, this, SCOPED_HANDLE_CALLER_PC,
                                 GetProgramCounter());
    handle_ = HandleTraits::NullHandle();
  }
  return handle;
}

void ScopedHandle::Close() {
  if (!IsValid()) return;
  // Untrack before closing: once closed, the number can be reused by another thread, whose
  // StartTracking would then meet the stale entry and stop the process.
  VerifierTraits::StopTracking(handle_, this, SCOPED_HANDLE_CALLER_PC,
                               GetProgramCounter());
  HandleTraits::CloseHandle(handle_);
  handle_ = HandleTraits::NullHandle();
}

}  // namespace base::win
