/*
 * Checks that ScopedRefPtr and RefCountedThreadSafe keep the reference count balanced. Counted
 * reports its destruction through a caller's counter, so a test sees when the last reference went,
 * while HasOneRef shows whether others remain.
 */
#include "base/memory/ref_counted.h"

#include <utility>

#include "base/memory/scoped_refptr.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts its destructions; exposes its count through HasOneRef only.
class Counted : public RefCountedThreadSafe<Counted> {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}

 private:
  // The base class runs the delete expression in DeleteInternal, so it needs access to the private
  // destructor.
  friend class RefCountedThreadSafe<Counted>;
  ~Counted() { ++*destroyed_; }

  int* destroyed_;
};

TEST(ScopedRefPtrTest, CopyMoveSwapAndResetKeepCountsBalanced) {
  int destroyed = 0;
  {
    ScopedRefPtr<Counted> a = MakeRefCounted<Counted>(&destroyed);
    EXPECT_TRUE(a->HasOneRef());

    ScopedRefPtr<Counted> b = a;  // copy adds
    EXPECT_FALSE(a->HasOneRef());

    ScopedRefPtr<Counted> c = std::move(b);  // move transfers
    EXPECT_FALSE(b);
    EXPECT_FALSE(a->HasOneRef());

    ScopedRefPtr<Counted> d;
    d.swap(c);  // swap exchanges without touching counts
    EXPECT_FALSE(c);
    EXPECT_EQ(d.get(), a.get());

    d.reset();
    EXPECT_TRUE(a->HasOneRef());
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ScopedRefPtrTest, AssignmentReleasesThePreviousObject) {
  int destroyed = 0;
  ScopedRefPtr<Counted> a = MakeRefCounted<Counted>(&destroyed);
  a = MakeRefCounted<Counted>(&destroyed);
  EXPECT_EQ(destroyed, 1);
  // The by-value parameter of operator= holds a second reference during the swap, so the count
  // goes from 1 to 2 and back and never reaches zero.
  a = a;  // self-assignment keeps the object
  EXPECT_EQ(destroyed, 1);
  a = nullptr;
  EXPECT_EQ(destroyed, 2);
}

// Traits decide how the last release destroys the object.
class Parked;
struct ParkingTraits {
  static void Destruct(const Parked* p);
  static inline const Parked* parked = nullptr;
};
class Parked : public RefCountedThreadSafe<Parked, ParkingTraits> {};
void ParkingTraits::Destruct(const Parked* p) { parked = p; }

TEST(ScopedRefPtrTest, LastReleaseGoesThroughTraits) {
  Parked* raw = new Parked;
  {
    ScopedRefPtr<Parked> a(raw);
    ScopedRefPtr<Parked> b(a);
    b.reset();
    EXPECT_EQ(ParkingTraits::parked, nullptr);
  }
  EXPECT_EQ(ParkingTraits::parked, raw);
  // ParkingTraits only recorded the pointer, so the object still exists and is deleted by hand.
  delete raw;
}

TEST(ScopedRefPtrTest, AdoptRefTakesOverAnExistingReference) {
  int destroyed = 0;
  auto* raw = new Counted(&destroyed);
  // A new object's count is zero; this makes it one, the reference that AdoptRef takes over
  // without adding another.
  raw->AddRef();
  {
    ScopedRefPtr<Counted> adopted = AdoptRef(raw);
    EXPECT_TRUE(adopted->HasOneRef());
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace base
