/*
 * These tests pin down how bound callbacks behave, from binding to release of their state. The
 * BindTest cases cover argument order, the kinds of receiver a method can have (raw, Unretained,
 * weak and reference-counted), move-only arguments and lambdas. The CallbackTest cases watch the
 * bound state itself: Tracked raises and lowers a counter owned by the test, so the counter shows
 * whether the state was shared, kept or freed. Receiver records what reached it, which lets a
 * skipped call be told from one that ran.
 */
#include "base/functional/bind.h"

#include <memory>
#include <string>
#include <utility>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "gtest/gtest.h"

namespace base {
namespace {

int Add(int a, int b) { return a + b; }

void AppendTo(std::string* out, const std::string& text, bool flag) {
  *out += text;
  *out += flag ? "+" : "-";
}

class Receiver {
 public:
  void Record(int value) {
    last_ = value;
    ++calls_;
  }
  int Get() const { return last_; }
  void OnChange(const std::string& path, bool error) {
    last_path_ = path;
    last_error_ = error;
  }

  int last_ = 0;
  int calls_ = 0;
  std::string last_path_;
  bool last_error_ = false;
  // Declared last, so it is destroyed first and weak pointers are invalidated before the other
  // members go.
  WeakPtrFactory<Receiver> weak_factory{this};
};

// Counts live instances, so tests can see when a bound state is freed.
struct Tracked {
  explicit Tracked(int* live) : live(live) { ++*live; }
  Tracked(const Tracked& other) : live(other.live) { ++*live; }
  ~Tracked() { --*live; }
  int* live;
};

TEST(BindTest, BindsLeadingArgumentsOfAFunction) {
  // The bound 2 becomes a and the 3 given to Run becomes b, so the sum is 5.
  OnceCallback<int(int)> once = BindOnce(&Add, 2);
  EXPECT_EQ(std::move(once).Run(3), 5);
  // Reading the moved-from callback is deliberate: Run moves the state out, which leaves the
  // callback null.
  EXPECT_TRUE(once.is_null());

  RepeatingCallback<int(int, int)> none_bound = BindRepeating(&Add);
  EXPECT_EQ(none_bound.Run(1, 1), 2);
  RepeatingCallback<int()> all_bound = BindRepeating(&Add, 4, 5);
  EXPECT_EQ(all_bound.Run(), 9);
  EXPECT_EQ(all_bound.Run(), 9);
}

TEST(BindTest, PassesReferenceParametersThrough) {
  std::string out;
  RepeatingCallback<void(const std::string&, bool)> cb =
      BindRepeating(&AppendTo, &out);
  // Each run appends to the same string through the bound pointer: "a+" first, then "b-".
  cb.Run("a", true);
  cb.Run(std::string("b"), false);
  EXPECT_EQ(out, "a+b-");
}

TEST(BindTest, MethodReceivers) {
  Receiver receiver;
  BindRepeating(&Receiver::Record, &receiver).Run(1);
  EXPECT_EQ(receiver.last_, 1);
  // Unretained takes no reference, so the receiver must outlive the callback.
  BindOnce(&Receiver::Record, Unretained(&receiver), 2).Run();
  EXPECT_EQ(receiver.last_, 2);
  EXPECT_EQ(BindOnce(&Receiver::Get, &receiver).Run(), 2);

  RepeatingCallback<void(const std::string&, bool)> on_change =
      BindRepeating(&Receiver::OnChange, &receiver);
  // The literal becomes a temporary string that lives until Run returns; OnChange copies it into
  // last_path_.
  on_change.Run("/tmp/x", true);
  EXPECT_EQ(receiver.last_path_, "/tmp/x");
  EXPECT_TRUE(receiver.last_error_);
}

TEST(BindTest, WeakReceiverGoneMakesTheCallANoOp) {
  auto receiver = std::make_unique<Receiver>();
  RepeatingCallback<void(int)> cb =
      BindRepeating(&Receiver::Record, receiver->weak_factory.GetWeakPtr());
  OnceClosure once =
      BindOnce(&Receiver::Record, receiver->weak_factory.GetWeakPtr(), 5);
  EXPECT_FALSE(cb.IsCancelled());
  cb.Run(4);
  EXPECT_EQ(receiver->last_, 4);

  // Both callbacks are still held here, and once has not run yet, so the deletion is seen through
  // each kind.
  receiver.reset();
  EXPECT_TRUE(cb.IsCancelled());
  EXPECT_TRUE(once.IsCancelled());
  cb.Run(6);  // must not touch the freed receiver
  std::move(once).Run();
}

TEST(BindTest, WeakReceiverInvalidatedWithoutDestruction) {
  Receiver receiver;
  OnceClosure cb =
      BindOnce(&Receiver::Record, receiver.weak_factory.GetWeakPtr(), 9);
  // The receiver stays alive, so calls_ can still be read afterwards to show that the run was
  // skipped.
  receiver.weak_factory.InvalidateWeakPtrs();
  std::move(cb).Run();
  EXPECT_EQ(receiver.calls_, 0);

  OnceClosure null_receiver =
      BindOnce(&Receiver::Record, WeakPtr<Receiver>(), 1);
  EXPECT_TRUE(null_receiver.IsCancelled());
  std::move(null_receiver).Run();
}

TEST(BindTest, NonWeakCallbacksAreNeverCancelled) {
  Receiver receiver;
  EXPECT_FALSE(BindOnce(&Add, 1, 2).IsCancelled());
  EXPECT_FALSE(BindRepeating(&Receiver::Record, &receiver).IsCancelled());
  EXPECT_TRUE(OnceClosure().IsCancelled());
}

TEST(BindTest, RefCountedReceiverIsKeptAlive) {
  // References go from two (counter and the callback) to one at the end of the block, to two with
  // AddRef, back to one after the run, and to none at Release.
  struct Counter : RefCountedThreadSafe<Counter> {
    void Bump() { ++count; }
    int count = 0;
  };
  OnceClosure cb;
  Counter* raw;
  {
    ScopedRefPtr<Counter> counter = MakeRefCounted<Counter>();
    raw = counter.get();
    cb = BindOnce(&Counter::Bump, counter);
  }
  EXPECT_TRUE(raw->HasOneRef());  // only the callback holds it now
  // Without this extra reference the run would drop the last one, and raw would dangle in the
  // checks below.
  raw->AddRef();
  std::move(cb).Run();
  EXPECT_EQ(raw->count, 1);
  EXPECT_TRUE(raw->HasOneRef());  // the run released the bound state
  raw->Release();
}

TEST(BindTest, OnceCallbackMovesMoveOnlyArgumentsIn) {
  auto take = [](std::unique_ptr<int> bound, std::unique_ptr<int> passed) {
    return *bound + *passed;
  };
  OnceCallback<int(std::unique_ptr<int>)> cb =
      BindOnce(take, std::make_unique<int>(40));
  EXPECT_EQ(std::move(cb).Run(std::make_unique<int>(2)), 42);
}

TEST(BindTest, LambdasWithCaptures) {
  int hits = 0;
  RepeatingClosure cb = BindRepeating([&hits] { ++hits; });
  cb.Run();
  cb.Run();
  EXPECT_EQ(hits, 2);
  EXPECT_EQ(BindOnce([](int a, int b) { return a * b; }, 6).Run(7), 42);
}

TEST(CallbackTest, CopiesShareOneBoundState) {
  int live = 0;
  auto use = [](const Tracked&) {};
  {
    // Tracked has a copy constructor and no move, so the state holds a copy. The temporary dies at
    // the end of this statement, which brings live back from 2 to 1.
    RepeatingClosure a = BindRepeating(use, Tracked(&live));
    EXPECT_EQ(live, 1);
    RepeatingClosure b = a;
    RepeatingClosure c = std::move(b);
    EXPECT_EQ(live, 1);  // no copy of the bound argument
    EXPECT_TRUE(a == c);
    EXPECT_TRUE(b.is_null());
    a.Reset();
    EXPECT_TRUE(a.is_null());
    EXPECT_EQ(live, 1);  // c still holds it
    c.Run();
  }
  EXPECT_EQ(live, 0);
}

TEST(CallbackTest, RunningAOnceCallbackFreesItsState) {
  int live = 0;
  OnceClosure cb = BindOnce([](const Tracked&) {}, Tracked(&live));
  EXPECT_EQ(live, 1);
  // Run moves the state into a local callback, whose destruction on return frees the bound
  // Tracked.
  std::move(cb).Run();
  EXPECT_EQ(live, 0);
  EXPECT_TRUE(cb.is_null());
}

TEST(CallbackTest, RepeatingConvertsToOnce) {
  int hits = 0;
  RepeatingClosure repeating = BindRepeating([&hits] { ++hits; });
  // The conversion copies the handle, so running once gives up only its own reference and
  // repeating stays usable.
  OnceClosure once = repeating;
  std::move(once).Run();
  repeating.Run();
  EXPECT_EQ(hits, 2);
}

TEST(CallbackTest, RepeatingCallbackMayResetItselfWhileRunning) {
  int live = 0;
  // Declared before it is assigned, so that its own address can be bound below.
  RepeatingClosure self;
  self = BindRepeating(
      [](RepeatingClosure* me, const Tracked& t) {
        me->Reset();
        // The state stays alive for the rest of this run.
        EXPECT_EQ(*t.live, 1);
      },
      &self, Tracked(&live));
  // Run holds its own reference during the call; otherwise Reset would destroy t while the lambda
  // still reads it.
  self.Run();
  EXPECT_TRUE(self.is_null());
  EXPECT_EQ(live, 0);
}

TEST(CallbackDeathTest, RunningANullCallbackIsFatal) {
  EXPECT_DEATH(OnceClosure().Run(), "null callback");
}

}  // namespace
}  // namespace base
