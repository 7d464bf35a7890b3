// The thread getter: its bounds, and one thread in a forked child after the
// parent has run a threaded region (the child of a threaded parent would
// otherwise wait for a pool it does not have).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "util/threads.h"

TEST(Threads, BoundedByOneAndTheProcessors) {
  EXPECT_EQ(tork::usableThreads(0), 1);
  EXPECT_EQ(tork::usableThreads(-3), 1);
  EXPECT_EQ(tork::usableThreads(1), 1);
#ifdef _OPENMP
  EXPECT_LE(tork::usableThreads(1 << 30), omp_get_num_procs());
  EXPECT_GE(tork::usableThreads(1 << 30), 1);
#endif
  EXPECT_EQ(tork::threadsFor(0, 8), 1);
  EXPECT_EQ(tork::threadsFor(tork::kThreadWork * 2, 8), tork::usableThreads(2));
}

TEST(Threads, OneInAForkedChild) {
  int sum = 0;
  const int threads = tork::usableThreads(2);
  ASSERT_GE(threads, 1);
  TORK_OMP(parallel for num_threads(threads) reduction(+ : sum))
  for (int i = 0; i < 4; i++) sum += i;
  ASSERT_EQ(sum, 6);
  ASSERT_FALSE(tork::forkedChild());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);  // a child that waits for the pool dies instead of hanging
    int childSum = 0;
    const int childThreads = tork::usableThreads(4);
    TORK_OMP(parallel for num_threads(childThreads) reduction(+ : childSum))
    for (int i = 0; i < 4; i++) childSum += i;
    _exit(tork::forkedChild() && childThreads == 1 && childSum == 6 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
