// The program's locks hold no handle: a lock contended once and then destroyed (an engine, a
// track) leaves nothing open, and a first contention during a lesson opens nothing either.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Locks.h"
#include "tests/support/LiveHandles.h"

namespace {

// Holds the lock while a thread of the system's own waits for it, so that the lock is really
// contended.
template <class Lock>
void Contend(Lock& lock) {
  struct Waiter {
    Lock* lock;
    std::atomic<bool> waiting{false};
    static DWORD WINAPI Run(LPVOID p) {
      auto* self = static_cast<Waiter*>(p);
      self->waiting = true;
      std::lock_guard<Lock> hold(*self->lock);
      return 0;
    }
  } waiter{&lock};
  lock.lock();
  HANDLE other = CreateThread(nullptr, 0, Waiter::Run, &waiter, 0, nullptr);
  ASSERT_NE(other, nullptr);
  WaitUntil([&] { return waiter.waiting.load(); });
  Sleep(20);  // lets the waiter reach the wait inside lock()
  lock.unlock();
  WaitForSingleObject(other, INFINITE);
  CloseHandle(other);
}

template <class Lock>
void ExpectNoHandleLeft() {
  // Whatever the process makes once, on its first contended lock, is made before the count.
  Lock first;
  Contend(first);
  const LiveHandleSet before = SnapshotLiveHandles();
  auto lock = std::make_unique<Lock>();
  for (int i = 0; i < 20; ++i) Contend(*lock);
  const LiveHandleSet contended = SnapshotLiveHandles();
  EXPECT_EQ(contended.size(), before.size()) << "contention opened " << DescribeNewHandles(before, contended);
  lock.reset();
  const LiveHandleSet after = SnapshotLiveHandles();
  EXPECT_EQ(after.size(), before.size()) << "the destroyed lock left " << DescribeNewHandles(before, after);
}

}  // namespace

TEST(Locks, AContendedLockHoldsNoHandle) {
  ExpectNoHandleLeft<Mutex>();
  ExpectNoHandleLeft<RecursiveMutex>();
}

TEST(Locks, TheRecursiveLockIsTakenAgainByItsHolder) {
  RecursiveMutex lock;
  std::lock_guard<RecursiveMutex> outer(lock);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
  bool other = true;
  std::thread([&] { other = lock.try_lock(); }).join();
  EXPECT_FALSE(other) << "another thread took a held lock";
}

// Several threads take the lock, nested, around a plain counter: a lock that let two holders in
// at once would lose increments (the read and the write are far apart) or see a second holder.
TEST(Locks, TheRecursiveLockKeepsOtherThreadsOutWhileItIsHeldNested) {
  RecursiveMutex lock;
  long counter = 0;  // plain on purpose: only the lock orders its updates
  std::atomic<int> inside{0}, overlaps{0};
  constexpr int kThreads = 6, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          while (!lock.try_lock()) SwitchToThread();
        } else {
          lock.lock();
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        {
          std::lock_guard<RecursiveMutex> nested(lock);
          const long seen = counter;
          if (i % 16 == 0) SwitchToThread();  // gives another thread the chance to break in
          counter = seen + 1;
        }
        inside.fetch_sub(1);
        lock.unlock();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0) << "two threads held the lock at once";
  EXPECT_EQ(counter, long(kThreads) * kRounds);
  EXPECT_TRUE(lock.try_lock()) << "the lock stayed taken after every holder let go";
  lock.unlock();
}
