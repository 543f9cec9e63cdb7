#include "base/threading/thread_local_storage.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/logging.h"

namespace base {

namespace {

using internal::PlatformThreadLocalStorage;

// The one system key, -1 until the first thread needs storage.
std::atomic<long> g_native_tls_key{-1};

// Stands in for a thread's vector once the thread was torn down.
void* const kTornDownMarker = reinterpret_cast<void*>(1);
void* const kUninitialized = nullptr;

struct TlsVectorEntry {
  void* data;
  uint32_t version;
};

enum TlsStatus : uint8_t { FREE = 0, IN_USE = 1 };

struct TlsMetadata {
  TlsStatus status;
  ThreadLocalStorage::TLSDestructorFunc destructor;
  uint32_t version;
};

constexpr int kThreadLocalStorageSize =
    ThreadLocalStorage::kThreadLocalStorageSize;

// Slot metadata, guarded by the lock below.
TlsMetadata g_tls_metadata[kThreadLocalStorageSize];
int g_last_assigned_slot = 0;

// Made on first use and never destroyed, so that threads ending during
// process exit can still take it.
std::mutex& GetTLSMetadataLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Destructor passes at thread exit: a destructor may set other slots again,
// which needs another pass, but never endlessly.
constexpr int kMaxDestructorIterations = kThreadLocalStorageSize;

PlatformThreadLocalStorage::TLSKey GetKey() {
  return static_cast<PlatformThreadLocalStorage::TLSKey>(
      g_native_tls_key.load(std::memory_order_acquire));
}

TlsVectorEntry* ConstructTlsVector() {
  PlatformThreadLocalStorage::TLSKey key;
  long installed = g_native_tls_key.load(std::memory_order_acquire);
  if (installed == -1) {
    CHECK(PlatformThreadLocalStorage::AllocTLS(&key));
    if (g_native_tls_key.compare_exchange_strong(
            installed, static_cast<long>(key), std::memory_order_acq_rel)) {
      installed = static_cast<long>(key);
    } else {
      // Another thread installed its key first; use that one.
      PlatformThreadLocalStorage::FreeTLS(key);
    }
  }
  key = static_cast<PlatformThreadLocalStorage::TLSKey>(installed);
  CHECK_EQ(PlatformThreadLocalStorage::GetTLSValue(key), kUninitialized);

  // Point the key at a vector on the stack while the heap vector is made, so
  // that an allocator that itself uses thread-local storage finds one.
  TlsVectorEntry stack_vector[kThreadLocalStorageSize];
  std::memset(stack_vector, 0, sizeof(stack_vector));
  PlatformThreadLocalStorage::SetTLSValue(key, stack_vector);

  auto* heap_vector = new TlsVectorEntry[kThreadLocalStorageSize];
  std::memcpy(heap_vector, stack_vector, sizeof(stack_vector));
  PlatformThreadLocalStorage::SetTLSValue(key, heap_vector);
  return heap_vector;
}

// The calling thread's vector, or null when it has none (or was torn down).
TlsVectorEntry* GetTlsVector() {
  if (g_native_tls_key.load(std::memory_order_acquire) == -1) return nullptr;
  void* value = PlatformThreadLocalStorage::GetTLSValue(GetKey());
  if (value == kTornDownMarker) return nullptr;
  return static_cast<TlsVectorEntry*>(value);
}

void OnThreadExitInternal(TlsVectorEntry* heap_vector) {
  const PlatformThreadLocalStorage::TLSKey key = GetKey();

  // Destructors may read and set slots while they run: give them a copy on
  // the stack and free the heap vector now.
  TlsVectorEntry stack_vector[kThreadLocalStorageSize];
  std::memcpy(stack_vector, heap_vector, sizeof(stack_vector));
  PlatformThreadLocalStorage::SetTLSValue(key, stack_vector);
  delete[] heap_vector;

  TlsMetadata metadata[kThreadLocalStorageSize];
  {
    std::lock_guard<std::mutex> lock(GetTLSMetadataLock());
    std::memcpy(metadata, g_tls_metadata, sizeof(metadata));
  }

  for (int pass = 0; pass < kMaxDestructorIterations; ++pass) {
    bool called_destructor = false;
    for (int slot = 0; slot < kThreadLocalStorageSize; ++slot) {
      void* value = stack_vector[slot].data;
      if (!value || metadata[slot].status != IN_USE ||
          metadata[slot].version != stack_vector[slot].version) {
        continue;
      }
      ThreadLocalStorage::TLSDestructorFunc destructor =
          metadata[slot].destructor;
      if (!destructor) continue;
      stack_vector[slot].data = nullptr;
      destructor(value);
      called_destructor = true;
    }
    if (!called_destructor) break;
  }

  // A later use of storage by this thread is a fatal error; the marker
  // makes it detectable.
  PlatformThreadLocalStorage::SetTLSValue(key, kTornDownMarker);
}

}  // namespace

namespace internal {

// static
bool PlatformThreadLocalStorage::AllocTLS(TLSKey* key) {
  return pthread_key_create(key, &PlatformThreadLocalStorage::OnThreadExit) ==
         0;
}

// static
void PlatformThreadLocalStorage::FreeTLS(TLSKey key) {
  pthread_key_delete(key);
}

// static
void PlatformThreadLocalStorage::SetTLSValue(TLSKey key, void* value) {
  CHECK_EQ(pthread_setspecific(key, value), 0);
}

// static
void* PlatformThreadLocalStorage::GetTLSValue(TLSKey key) {
  return pthread_getspecific(key);
}

// static
void PlatformThreadLocalStorage::OnThreadExit(void* value) {
  // The system has already cleared the key's value. Setting the marker
  // below makes it call us once more, with the marker: then we are done.
  if (value == kTornDownMarker || !value) return;
  OnThreadExitInternal(static_cast<TlsVectorEntry*>(value));
}

}  // namespace internal

ThreadLocalStorage::Slot::Slot(TLSDestructorFunc destructor) {
  Initialize(destructor);
}

ThreadLocalStorage::Slot::~Slot() {
  if (initialized()) Free();
}

void ThreadLocalStorage::Slot::Initialize(TLSDestructorFunc destructor) {
  slot_ = kInvalidSlotValue;
  version_ = 0;
  if (!GetTlsVector()) ConstructTlsVector();

  {
    std::lock_guard<std::mutex> lock(GetTLSMetadataLock());
    for (int i = 0; i < kThreadLocalStorageSize; ++i) {
      // Search after the last assigned slot first, so that a freed index is
      // reused as late as possible.
      int slot_candidate =
          (g_last_assigned_slot + 1 + i) % kThreadLocalStorageSize;
      if (g_tls_metadata[slot_candidate].status == FREE) {
        g_tls_metadata[slot_candidate].status = IN_USE;
        g_tls_metadata[slot_candidate].destructor = destructor;
        g_last_assigned_slot = slot_candidate;
        slot_ = slot_candidate;
        version_ = g_tls_metadata[slot_candidate].version;
        break;
      }
    }
  }
  CHECK(slot_ != kInvalidSlotValue);
  CHECK(slot_ < kThreadLocalStorageSize);
}

void ThreadLocalStorage::Slot::Free() {
  DCHECK(initialized());
  {
    std::lock_guard<std::mutex> lock(GetTLSMetadataLock());
    g_tls_metadata[slot_].status = FREE;
    g_tls_metadata[slot_].destructor = nullptr;
    ++(g_tls_metadata[slot_].version);
  }
  slot_ = kInvalidSlotValue;
}

void* ThreadLocalStorage::Slot::Get() const {
  TlsVectorEntry* tls_data = GetTlsVector();
  DCHECK(initialized());
  if (!tls_data || !initialized()) return nullptr;
  if (tls_data[slot_].version != version_) return nullptr;
  return tls_data[slot_].data;
}

void ThreadLocalStorage::Slot::Set(void* value) {
  DCHECK(initialized());
  TlsVectorEntry* tls_data = GetTlsVector();
  if (!tls_data) tls_data = ConstructTlsVector();
  tls_data[slot_].data = value;
  tls_data[slot_].version = version_;
}

}  // namespace base
