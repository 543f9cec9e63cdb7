#include "base/memory/weak_ptr.h"

namespace base::internal {

WeakReference::WeakReference() = default;
WeakReference::WeakReference(const ScopedRefPtr<Flag>& flag) : flag_(flag) {}
WeakReference::~WeakReference() = default;
WeakReference::WeakReference(const WeakReference& other) = default;
WeakReference& WeakReference::operator=(const WeakReference& other) = default;
WeakReference::WeakReference(WeakReference&& other) noexcept = default;
WeakReference& WeakReference::operator=(WeakReference&& other) noexcept =
    default;

bool WeakReference::IsValid() const { return flag_ && flag_->IsValid(); }

void WeakReference::Reset() { flag_.reset(); }

WeakReferenceOwner::WeakReferenceOwner() = default;

WeakReferenceOwner::~WeakReferenceOwner() { Invalidate(); }

WeakReference WeakReferenceOwner::GetRef() const {
  // With only our own reference left, no weak reference can tell the old
  // flag from a new one, so a fresh flag is as good and keeps the count low.
  if (!flag_ || flag_->HasOneRef())
    flag_ = MakeRefCounted<WeakReference::Flag>();
  return WeakReference(flag_);
}

void WeakReferenceOwner::Invalidate() {
  if (flag_) {
    flag_->Invalidate();
    flag_.reset();
  }
}

WeakPtrBase::WeakPtrBase() : ptr_(nullptr) {}
WeakPtrBase::~WeakPtrBase() = default;
WeakPtrBase::WeakPtrBase(const WeakReference& ref, void* ptr)
    : ref_(ref), ptr_(ptr) {}

WeakPtrFactoryBase::WeakPtrFactoryBase(void* ptr) : ptr_(ptr) {}

WeakPtrFactoryBase::~WeakPtrFactoryBase() { ptr_ = nullptr; }

}  // namespace base::internal
