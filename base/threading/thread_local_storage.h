// Thread-local storage slots: up to 256 process-wide slots, each holding one
// pointer per thread, with an optional destructor that is called with a
// thread's non-null value when that thread ends (from a pthread key
// destructor). A freed slot's index may be reused: a version number keeps
// values stored under the old slot from showing through the new one.
//
// Slots are allocated and freed from any thread; each thread sees only its
// own values. The thread that calls exit() (normally the main thread) is not
// torn down: the process ends with it.

#ifndef BASE_THREADING_THREAD_LOCAL_STORAGE_H_
#define BASE_THREADING_THREAD_LOCAL_STORAGE_H_

#include <pthread.h>

#include <cstdint>

namespace base {

namespace internal {

// The one operating-system key under which every thread's slot vector
// hangs.
class PlatformThreadLocalStorage {
 public:
  using TLSKey = pthread_key_t;

  // Allocates a key whose destructor tears the thread's slots down.
  static bool AllocTLS(TLSKey* key);
  static void FreeTLS(TLSKey key);
  static void SetTLSValue(TLSKey key, void* value);
  static void* GetTLSValue(TLSKey key);

  // The key's destructor, run by the system when a thread with a value
  // ends.
  static void OnThreadExit(void* value);
};

}  // namespace internal

class ThreadLocalStorage {
 public:
  // Called with a thread's non-null value when the thread ends.
  using TLSDestructorFunc = void (*)(void* value);

  static constexpr int kThreadLocalStorageSize = 256;

  class Slot {
   public:
    // An unallocated slot; call Initialize before use.
    constexpr Slot() = default;
    // Allocates the slot at once.
    explicit Slot(TLSDestructorFunc destructor);
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Frees the slot if it is allocated.
    ~Slot();

    // Allocates a free slot. Running out of slots is a fatal check failure.
    void Initialize(TLSDestructorFunc destructor);

    // Releases the slot. Values that threads still hold for it become
    // invisible, also through a later slot with the same index.
    void Free();

    bool initialized() const { return slot_ != kInvalidSlotValue; }

    // The calling thread's value, null when never set.
    void* Get() const;

    // Sets the calling thread's value.
    void Set(void* value);

   private:
    static constexpr int kInvalidSlotValue = -1;

    int slot_ = kInvalidSlotValue;
    uint32_t version_ = 0;
  };

  ThreadLocalStorage() = delete;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_STORAGE_H_
