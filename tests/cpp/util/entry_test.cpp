// The entry frame: every way a work can end maps to its one message, and the
// work's storage and the generator are given back before the call fails.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "support/scripted_host.h"
#include "util/entry.h"

using tork_test::HostError;
using tork_test::ScriptedHost;

namespace {

// Counts the owners alive, to show they are gone when the error is raised.
int alive = 0;
struct Owner {
  Owner() { alive++; }
  ~Owner() { alive--; }
};

}  // namespace

TEST(EntryFrame, FailuresEndWithTheirMessageOnceEverythingIsReleased) {
  struct Case {
    const char *what;
    int throws;  // 0 none, 1 std::bad_alloc, 2 Interrupted
    const char *message;
  } cases[] = {
      {"done", 0, ""},
      {"out of memory", 1, "entryX: not enough memory for the rows"},
      {"interrupted", 2, "entryX: interrupted by the user"},
  };
  for (const Case &c : cases) {
    ScriptedHost &host = ScriptedHost::reset();
    tork::EntryFrame frame("entryX");
    frame.memoryFor("the rows");
    std::string error;
    int aliveAtError = -1;
    try {
      frame.run([&] {
        tork::GeneratorBracket generator;
        Owner owner;
        if (c.throws == 1) throw std::bad_alloc();
        if (c.throws == 2) throw tork::Interrupted();
      });
    } catch (const HostError &e) {
      error = e.what();
      aliveAtError = alive;
    }
    EXPECT_EQ(error, c.message) << c.what;
    EXPECT_EQ(host.events, "GP") << c.what;
    EXPECT_FALSE(host.bracketOpen) << c.what;
    if (c.throws != 0) {
      EXPECT_EQ(aliveAtError, 0) << c.what;
    }
  }
}

TEST(EntryFrame, ABadArgumentFailsBeforeAnyWork) {
  ScriptedHost &host = ScriptedHost::reset();
  tork::EntryFrame frame("entryX");
  frame.check.atLeast("n", -1, 0);
  std::string error;
  try {
    frame.rejectBadArguments();
  } catch (const HostError &e) {
    error = e.what();
  }
  EXPECT_EQ(error, "entryX: 'n' must be at least 0 (got -1)");
  EXPECT_EQ(host.events, "");
}
