// The feed of uniforms drawn ahead: the taker gets the host's uniforms in
// their order, singly and in runs across the buffer's end; the main thread
// draws none beyond those taken; an interrupt reaches the taker, which is
// then served 0.5 without waiting.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/scripted_host.h"
#include "util/feed.h"

namespace {

struct PlainStore {
  static void put(double *p, double v) { *p = v; }
};

// The main thread serves while another takes through `take`.
template <class Take>
void withTaker(tork::UniformFeed &feed, Take take) {
  std::thread taker([&] {
    tork::feed::Scope scope(feed);
    take();
    feed.finish();
  });
  feed.serve();
  taker.join();
}

}  // namespace

TEST(UniformFeed, TakesTheHostsUniformsInOrderAndNoMore) {
  auto &host = tork_test::ScriptedHost::reset();
  host.useGenerator(11);
  std::vector<double> expected(5000);
  for (double &u : expected) u = host.nextUniform();
  tork_test::ScriptedHost::reset();
  host.useGenerator(11);

  // Little room, so that runs wrap around the buffer; a promise short of
  // what is taken, so that the rest is asked for one by one.
  tork::UniformFeed feed(600);
  std::vector<double> got(5000);
  withTaker(feed, [&] {
    feed.promise(1000);
    for (int i = 0; i < 700; i++) got[i] = tork::feed::uniform();
    feed.take<PlainStore>(got.data() + 700, 3000);
    for (int i = 3700; i < 5000; i++) got[i] = tork::feed::uniform();
  });
  EXPECT_EQ(got, expected);
  EXPECT_EQ(host.uniformCalls, 5000);
  EXPECT_FALSE(feed.interrupted());
}

TEST(UniformFeed, DrawsInRunsOfManyChunksWithinThePromise) {
  auto &host = tork_test::ScriptedHost::reset();
  host.useGenerator(5);
  std::vector<double> expected(30000);
  for (double &u : expected) u = host.nextUniform();
  tork_test::ScriptedHost::reset();
  host.useGenerator(5);

  // Room for all, promised all but the last 100: the main thread draws
  // runs of many chunks, and the taker takes them as each chunk is ready.
  tork::UniformFeed feed(1 << 15);
  std::vector<double> got(30000);
  withTaker(feed, [&] {
    feed.promise(29900);
    for (int i = 0; i < 10000; i++) got[i] = tork::feed::uniform();
    feed.take<PlainStore>(got.data() + 10000, 20000);
  });
  EXPECT_EQ(got, expected);
  EXPECT_EQ(host.uniformCalls, 30000);
}

TEST(UniformFeed, AnInterruptReachesTheTaker) {
  auto &host = tork_test::ScriptedHost::reset();
  host.useGenerator(3);
  host.interruptAt = 1;
  tork::UniformFeed feed(1024);
  bool seen = false;
  double after = 0.0;
  withTaker(feed, [&] {
    while (!tork::feed::interruptPending()) std::this_thread::yield();
    seen = true;
    // Promised nothing and drawn nothing: served at once.
    after = tork::feed::uniform();
  });
  EXPECT_TRUE(seen);
  EXPECT_EQ(after, 0.5);
  EXPECT_EQ(host.uniformCalls, 0);
  // Without a feed the thread asks the host.
  EXPECT_EQ(tork::UniformFeed::current(), nullptr);
}
