// Owns one file descriptor and closes it exactly once. (POSIX implementation:
// the handles are file descriptors.) While a ScopedHandle owns a descriptor,
// the process-wide handle verifier knows the descriptor and its owner, so a
// descriptor adopted twice or released by the wrong owner stops the process
// at once instead of letting one owner close another's descriptor later.
// A ScopedHandle belongs to one thread at a time; the verifier behind it may
// be used from any thread.

#ifndef BASE_WIN_SCOPED_HANDLE_H_
#define BASE_WIN_SCOPED_HANDLE_H_

namespace base::win {

// Closing, routed through the active handle verifier.
struct HandleTraits {
  // Only -1 is empty: 0 is a valid descriptor.
  static bool IsHandleValid(int handle) { return handle != -1; }
  static int NullHandle() { return -1; }
  static bool CloseHandle(int handle);
};

// Tracking of owners in the active handle verifier. `pc1` is the address the
// adopting or closing operation was called from, `pc2` an address inside it;
// both are kept for crash analysis only.
struct VerifierTraits {
  static void StartTracking(int handle, const void* owner, const void* pc1,
                            const void* pc2);
  static void StopTracking(int handle, const void* owner, const void* pc1,
                           const void* pc2);
};

class ScopedHandle {
 public:
  ScopedHandle() = default;
  // Adopts `handle`; -1 leaves the ScopedHandle empty.
  explicit ScopedHandle(int handle);
  // Moving hands the descriptor over: the verifier records the new owner.
  ScopedHandle(ScopedHandle&& other);
  ScopedHandle& operator=(ScopedHandle&& other);
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle();

  bool IsValid() const { return HandleTraits::IsHandleValid(handle_); }
  int Get() const { return handle_; }

  // Closes the held descriptor (if any) and adopts `handle`. Setting the value
  // already held does nothing. errno is preserved, so a caller can still read
  // the error of the call that produced `handle`.
  void Set(int handle);

  // Gives up ownership without closing; returns the descriptor (or -1).
  int Take();

  void Close();

 private:
  int handle_ = -1;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HANDLE_H_
