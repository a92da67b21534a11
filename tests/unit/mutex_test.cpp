// The annotated mutexes at run time: who holds what after each scoped guard,
// and the condition variable's wake-ups and deadlines. (What the compiler
// checks is scripts/check-threads' business.)
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/mutex.h"

namespace varnak {
namespace {

// Whether another thread can take the mutex right now.
bool FreeForOthers(Mutex& mu) {
  return std::async(std::launch::async, [&mu] {
           if (!mu.TryLock()) return false;
           mu.Unlock();
           return true;
         }).get();
}

// The second half takes the mutex behind the guard's back on purpose, which
// the analysis rightly refuses.
void HoldsExactlyWhileItSaysSo() NO_THREAD_SAFETY_ANALYSIS {
  Mutex mu;
  {
    MutexLock lock(&mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    // Released inside the scope: the guard must not release it a second time
    // (that would free a lock someone else took meanwhile).
    MutexLock lock(&mu);
    lock.Unlock();
    mu.Lock();
  }
  EXPECT_FALSE(FreeForOthers(mu));
  mu.Unlock();
}

TEST(MutexLockTest, HoldsExactlyWhileItSaysSo) { HoldsExactlyWhileItSaysSo(); }

TEST(MutexLockTest, AdoptsALockTakenByTryLock) {
  Mutex mu;
  if (mu.TryLock()) {
    MutexLock lock(&mu, kAdoptLock);
    EXPECT_FALSE(FreeForOthers(mu));
  } else {
    ADD_FAILURE() << "TryLock failed on a free mutex";
  }
  EXPECT_TRUE(FreeForOthers(mu));
}

TEST(SharedMutexTest, ReadersShareAndAWriterLetsGo) {
  SharedMutex mu;
  auto otherCanRead = [&mu] {
    return std::async(std::launch::async, [&mu] {
             // No TryLockShared: a reader that can get in finishes; one that
             // cannot would block, so only ask where the answer is yes.
             ReaderMutexLock lock(&mu);
             return true;
           }).get();
  };
  {
    ReaderMutexLock reader(&mu);
    EXPECT_TRUE(otherCanRead());
  }
  {
    WriterMutexLock writer(&mu);
  }
  EXPECT_TRUE(otherCanRead());
}

TEST(CondVarTest, WakesAWaiterAndHandsTheMutexBack) {
  Mutex mu;
  CondVar cv(&mu);
  bool ready = false;
  auto waiter = std::async(std::launch::async, [&] {
    MutexLock lock(&mu);
    while (!ready) cv.Wait();
    // Back from Wait with the mutex held again.
    return !FreeForOthers(mu);
  });
  {
    MutexLock lock(&mu);
    ready = true;
    cv.SignalAll();
  }
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(FreeForOthers(mu));
}

TEST(CondVarTest, PastDeadlineReturnsAtOnceWithTheMutexHeld) {
  Mutex mu;
  CondVar cv(&mu);
  MutexLock lock(&mu);
  EXPECT_FALSE(cv.WaitUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(FreeForOthers(mu));
}

// The predicate form of WaitUntil: it returns as soon as the condition holds,
// says false when the deadline passes with the condition still false, and
// hands the mutex back held either way.
struct Flag {
  Mutex mu;
  CondVar cv{&mu};
  bool set GUARDED_BY(mu) = false;
  int checks GUARDED_BY(mu) = 0;
};

TEST(CondVarTest, WaitUntilWithAConditionReturnsOnceItHolds) {
  Flag flag;
  auto waiter = std::async(std::launch::async, [&flag] {
    MutexLock lock(&flag.mu);
    // Far away: only the setter can end this wait.
    const bool held = flag.cv.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1), [&flag] {
      flag.mu.AssertHeld();
      return flag.set;
    });
    return held && flag.set && !FreeForOthers(flag.mu);
  });
  {
    MutexLock lock(&flag.mu);
    flag.set = true;
    flag.cv.SignalAll();
  }
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(FreeForOthers(flag.mu));
}

TEST(CondVarTest, WaitUntilWithAConditionAlreadyTrueDoesNotWait) {
  Flag flag;
  MutexLock lock(&flag.mu);
  flag.set = true;
  // The deadline is long past: a wait would report a timeout.
  EXPECT_TRUE(flag.cv.WaitUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1), [&flag] {
    flag.mu.AssertHeld();
    ++flag.checks;
    return flag.set;
  }));
  EXPECT_EQ(flag.checks, 1);
}

TEST(CondVarTest, WaitUntilWithAConditionStillFalseAtTheDeadlineSaysSo) {
  Flag flag;
  MutexLock lock(&flag.mu);
  EXPECT_FALSE(flag.cv.WaitUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1), [&flag] {
    flag.mu.AssertHeld();
    ++flag.checks;
    return flag.set;
  }));
  // Asked before waiting and once more after the timeout.
  EXPECT_EQ(flag.checks, 2);
  EXPECT_FALSE(FreeForOthers(flag.mu));
}

TEST(CondVarTest, WaitUntilWithAConditionReportsItTurningTrueAtTheDeadline) {
  // The condition becomes true just as the deadline passes (here: on the
  // check after the timed-out wait); the answer is its last value, true.
  Flag flag;
  MutexLock lock(&flag.mu);
  EXPECT_TRUE(flag.cv.WaitUntil(std::chrono::steady_clock::now() - std::chrono::seconds(1), [&flag] {
    flag.mu.AssertHeld();
    return ++flag.checks == 2;
  }));
  EXPECT_EQ(flag.checks, 2);
}

}  // namespace
}  // namespace varnak
