/*
 * Exercises a serial lane and a blocking pool by parking their jobs on a shared gate, so a test
 * decides when a long job may end instead of trusting to timing. Jobs raise counters under the
 * gate's mutex and notify its condition variable, and the test waits for a counter before it takes
 * the next step. The jobs capture locals by reference, so a gate is declared before the pool or
 * lane that runs them. The refusal and fault tests also check the error text given to a command's
 * caller and the lines left in the log.
 */
#include "command/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>

#include <stdexcept>

#include "command/table.hpp"
#include "support/fake_shell.hpp"
#include "support/files.hpp"
#include "support/memory_vault.hpp"
#include "support/scratch.hpp"
#include "support/test_app.hpp"

using namespace buildloft;
using command::BlockingPool;

namespace {

// Counts what ran and holds long jobs until released.
struct JobGate {
  std::mutex mutex;
  std::condition_variable changed;
  // The pool test lowers long_running as a job leaves, so there it counts jobs held now; the lane
  // test does not, so there it counts jobs ever started.
  int long_running = 0, long_done = 0, short_done = 0;
  bool open = false;

  // The predicate runs with the mutex held, so it may read the counters but must not lock the gate
  // itself. The result is false if it still fails after 30 seconds, which turns a hang into a
  // failed assertion.
  template <class P>
  bool wait_for(P done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), done);
  }
};

}  // namespace

// A job run on its caller's thread holds the lane: a job queued meanwhile
// runs after it, and stopping the lane waits for it to end.
TEST(SerialLane, AJobRunHereHoldsTheLaneAndStopWaitsForIt) {
  JobGate gate;
  command::SerialLane lane;
  // Runs a job on another thread that holds until the gate opens.
  const auto hold_on = [&] {
    // The job blocks its calling thread until the gate opens, so it needs a thread of its own; run
    // from the test's thread it would wait for an opening that could never come.
    return std::thread([&] {
      EXPECT_TRUE(lane.run_here_or_post([&] {
        std::unique_lock lock(gate.mutex);
        ++gate.long_running;
        gate.changed.notify_all();
        // Waiting gives up the mutex, so the test and other jobs can still lock the gate while
        // this one is parked.
        gate.changed.wait(lock, [&] { return gate.open; });
        // Closes the gate behind this job, so that one opening lets one job through and the second
        // held job blocks again.
        gate.open = false;
        ++gate.long_done;
      }));
    });
  };
  const auto open_gate = [&] {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  };

  std::thread first = hold_on();
  ASSERT_TRUE(gate.wait_for([&] { return gate.long_running == 1; }));
  ASSERT_TRUE(lane.post([&] {
    std::lock_guard lock(gate.mutex);
    // Nonzero either way, so the wait below ends; 1 means the held job had finished first, -1 that
    // both ran at once.
    gate.short_done = gate.long_done == 1 ? 1 : -1;
    gate.changed.notify_all();
  }));
  // Opened only after the post, while the first job still holds the lane. Opened earlier, the
  // posted job could find the lane idle and its order would prove nothing.
  open_gate();
  first.join();
  ASSERT_TRUE(gate.wait_for([&] { return gate.short_done != 0; }));
  EXPECT_EQ(gate.short_done, 1);

  std::thread second = hold_on();
  ASSERT_TRUE(gate.wait_for([&] { return gate.long_running == 2; }));
  std::atomic<bool> stopped = false;
  // stop is expected to block here, so it gets its own thread and reports its return through the
  // flag.
  std::thread stopper([&] {
    lane.stop();
    stopped = true;
  });
  // Gives stop time to return too early. If the sleep is too short a mistake may go unseen, but a
  // correct lane does not fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped);
  open_gate();
  second.join();
  stopper.join();
  EXPECT_EQ(gate.long_done, 2);
  // A stopped lane takes no work by either way in; both calls report that with false.
  EXPECT_FALSE(lane.run_here_or_post([] {}));
  EXPECT_FALSE(lane.post([] {}));
}

TEST(BlockingPool, LongJobsLeaveTheReserveToShortOnesAndQueuedWorkWaits) {
  JobGate gate;
  // Four threads less one reserved leave 4 - 1 = 3 for long jobs, so of the six submitted below
  // three start and three stay queued.
  BlockingPool pool(BlockingPool::Limits{.max_threads = 4, .short_reserve = 1});
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(pool.submit([&] {
      std::unique_lock lock(gate.mutex);
      ++gate.long_running;
      gate.changed.notify_all();
      gate.changed.wait(lock, [&] { return gate.open; });
      --gate.long_running;
      ++gate.long_done;
      gate.changed.notify_all();
    }));
  ASSERT_TRUE(gate.wait_for([&] { return gate.long_running == 3; }));
  // The short job runs beside three held long ones; a fourth long one never started.
  ASSERT_TRUE(pool.submit(
      [&] {
        std::lock_guard lock(gate.mutex);
        ++gate.short_done;
        gate.changed.notify_all();
      },
      BlockingPool::Class::Short));
  ASSERT_TRUE(gate.wait_for([&] { return gate.short_done == 1; }));
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.long_running, 3);
    EXPECT_EQ(gate.long_done, 0);
    gate.open = true;
  }
  // Three jobs are parked on this one condition variable, so all must be woken; the gate stays
  // open for the queued ones that start later.
  gate.changed.notify_all();
  EXPECT_TRUE(gate.wait_for([&] { return gate.long_done == 6; }));
}

TEST(BlockingPool, AJobNoWorkerCanRunIsRefusedAndAnsweredWithTheWorkerFailure) {
  // Throws what std::thread throws when the system can give no more threads.
  const auto no_threads = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  {
    BlockingPool pool(BlockingPool::Limits{.start_thread = no_threads});
    bool ran = false;
    // With no worker to run it, the job is turned down by the return value, and its body must not
    // run on the caller's thread instead.
    EXPECT_FALSE(pool.submit([&] { ran = true; }));
    EXPECT_FALSE(ran);
  }
  buildloft::testing::FakeShell shell;
  buildloft::testing::MemoryBackend secrets;
  SecretVault vault{secrets};
  command::Host host{shell, vault};
  command::Table table(host, BlockingPool::Limits{.start_thread = no_threads});
  table.async<>("probe_async", "Probe task failed: ", {},
                [](command::Context&) -> command::Answer { return nullptr; });
  table.open();
  std::optional<command::Answer> answer;
  platform::Call call;
  call.command = "probe_async";
  call.caller = {"main", "buildloft://localhost/index.html"};
  call.reply = [&](command::Answer a) { answer = std::move(a); };
  table.handle(std::move(call));
  // Checked without a wait: the reply has to be given by the time handle returns.
  ASSERT_TRUE(answer.has_value());
  // The text is the prefix registered with the command followed by the pool's reason.
  EXPECT_EQ(buildloft::testing::show(*answer), "error Probe task failed: no worker thread could be started");
}

// A raw job that throws ends as a command's fault does: the PANIC line, its
// fault handler, and the same worker goes on with the next job.
TEST(BlockingPool, AThrowingJobIsLoggedToldToItsCallerAndThePoolGoesOn) {
  buildloft::testing::ScratchRuntimeRoot scratch{"blocking_pool_fault"};
  JobGate gate;
  std::vector<std::string> faults;
  // Called for a fault on the pool's thread while the test waits, hence the lock and the
  // notification.
  const auto told = [&](const std::string& cause) {
    std::lock_guard lock(gate.mutex);
    faults.push_back(cause);
    gate.changed.notify_all();
  };
  // One worker: a fault that ended it would leave the last job unrun.
  BlockingPool pool(BlockingPool::Limits{.max_threads = 1, .short_reserve = 0});
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("disk on fire"); }, BlockingPool::Class::Long, told));
  // An int carries no message, so the cause handed on is the fixed text "unknown error".
  ASSERT_TRUE(pool.submit([] { throw 42; }, BlockingPool::Class::Short, told));
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("no handler"); }));
  // A handler that throws must not end the worker either; its own failure gets a separate log
  // line.
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("handler too"); }, BlockingPool::Class::Long,
                          [](const std::string&) { throw std::logic_error("handler on fire"); }));
  // Marks the end: once this job has run, the earlier faults are expected in the list, in the
  // order they were submitted.
  ASSERT_TRUE(pool.submit([&] {
    std::lock_guard lock(gate.mutex);
    ++gate.long_done;
    gate.changed.notify_all();
  }));
  ASSERT_TRUE(gate.wait_for([&] { return gate.long_done == 1; }));
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(faults, (std::vector<std::string>{"disk on fire", "unknown error"}));
  }

  // The table's raw jobs take the same path.
  buildloft::testing::FakeShell shell;
  buildloft::testing::MemoryBackend secrets;
  SecretVault vault{secrets};
  command::Host host{shell, vault};
  command::Table table(host);
  ASSERT_TRUE(table.submit([] { throw std::runtime_error("table job on fire"); }, told));
  ASSERT_TRUE(gate.wait_for([&] { return faults.size() == 3; }));
  EXPECT_EQ(faults.back(), "table job on fire");

  // The pieces are searched for anywhere in the log, so neither their order nor the text around
  // them matters.
  const std::string log = buildloft::testing::read_bytes(scratch.root / "logs" / "buildloft.log");
  for (const char* line : {"PANIC: panicked at ", "blocking job failed: disk on fire", "blocking job failed: unknown error",
                           "blocking job failed: no handler", "handler failed: handler on fire",
                           "blocking job failed: table job on fire"})
    EXPECT_THAT(log, ::testing::HasSubstr(line));
}
