/*
 * Starts an update download whose answer is held back for 120 seconds, then checks that two other
 * commands still answer meanwhile and that stopping the fake server ends the download with its
 * 503. The download runs on a thread of its own, and the fake's journal shows when its request has
 * arrived.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/test_app.hpp"
#include "updater/release_fixture.hpp"

using namespace buildloft;
using namespace buildloft::testing;
using namespace std::chrono_literals;

namespace {

class UpdateLane : public ReleaseService {};

}  // namespace

TEST_F(UpdateLane, ShellCommandsAnswerWhileADownloadIsHeld) {
  fake.on("GET", "/held/setup.sh", FakeAnswer{.body = "x", .delay = 120s});
  TestApp t;
  app::register_commands(t.app);
  t.table.open();
  auto download = std::async(std::launch::async, [&] {
    return show(t.through_page("download_buildloft_update", {{"url", url("/held/setup.sh")},
                                                             {"sha256", std::string(64, 'a')},
                                                             {"signatureUrl", url("/held/setup.sh.sig")}}));
  });
  // Until the request has arrived, the commands would not be competing with a held download.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (fake.journal().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fake.journal().size(), 1u);
  EXPECT_EQ(show(t.through_page("platform")), "ok \"linux\"");
  EXPECT_EQ(show(t.through_page("app_version")), "ok \"2.2.2\"");
  EXPECT_EQ(download.wait_for(0s), std::future_status::timeout);
  fake.stop();  // the held answer goes out as 503
  EXPECT_EQ(download.get(), "error Download failed: HTTP status 503");
}
