// A file held by another process, as an editor or a slow request holds it:
// the request waits for it, briefly. A holder that lets go within the wait
// costs nothing but time; one that holds on past it leaves the request with
// the header alone, after about the wait, and changes nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "framework/busy_wait.h"
#include "tools/testing/e2e_test_support.h"
#include "tools/testing/test.h"

namespace e2e {
namespace {

constexpr char kLog[] = "41 192.0.2.7 01/05/02 09:30:12\r\n";
constexpr char kTemplate[] = "~~~~~";
constexpr char kPage[] =
    "        42<br>Last accessed by 192.0.2.7 on 01/05/02 at 09:30:12<br>Current visitor:198.51.100.23";

// Wine takes about half a second to start a program: a holder that lets go
// after half a second would often be gone before the request got so far.
long ShortHoldMs(const Runner& runner) { return runner.Name() == "posix" ? 500 : 1000; }
constexpr long kLongHoldMs = 3000;

struct HeldRequest {
  Site::Response response;
  long elapsedMs = 0;       // the request, from its start to its end
  bool endedHeld = false;   // it ended while the file was still held
};

// A request while another process holds path. The holder lets go after
// holdMs; with untilEnded, not before the request has ended either (20 s at
// most), so that a slow start can't make a request look as if it waited for
// the holder to let go.
HeldRequest RequestWhileHeld(Runner& runner, Site& site, const std::string& path, long holdMs, bool untilEnded) {
  auto holder = runner.HoldOpen(path);
  HeldRequest result;
  std::atomic<bool> ended{false};
  const std::int64_t start = testkit::NowMs();
  std::thread request([&] {
    result.response = site.Request("198.51.100.23");
    result.elapsedMs = static_cast<long>(testkit::NowMs() - start);
    ended = true;
  });
  for (;;) {
    const std::int64_t held = testkit::NowMs() - start;
    if (held >= holdMs && (!untilEnded || ended || held >= 20000)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.endedHeld = ended;
  holder.reset();
  request.join();
  return result;
}

using BusyFileTest = BuildTest;

TEST_P(BusyFileTest, AHolderThatLetsGoWithinTheWaitIsWaitedFor) {
  for (const bool heldLog : {true, false}) {
    SCOPED_TRACE(heldLog ? "the hit log" : "the template");
    testkit::WriteFile(site_->TemplatePath(), kTemplate);
    testkit::WriteFile(site_->LogPath(), kLog);
    const HeldRequest r = RequestWhileHeld(*runner_, *site_, heldLog ? site_->LogPath() : site_->TemplatePath(),
                                           ShortHoldMs(*runner_), false);
    ExpectQuiet(r.response.run);
    EXPECT_FALSE(r.endedHeld) << "the request ended while the file was held";
    EXPECT_EQ(r.response.bytes, std::string(kHeader) + kPage);
    const std::string log = testkit::ReadFile(site_->LogPath());
    EXPECT_EQ(log.substr(0, sizeof kLog - 1), kLog);
    EXPECT_EQ(log.substr(sizeof kLog - 1, 17), "42 198.51.100.23 ") << log;
  }
}

TEST_P(BusyFileTest, AHolderThatHoldsOnGivesTheHeaderAloneAfterTheWait) {
  for (const bool heldLog : {true, false}) {
    SCOPED_TRACE(heldLog ? "the hit log" : "the template");
    testkit::WriteFile(site_->TemplatePath(), kTemplate);
    testkit::WriteFile(site_->LogPath(), kLog);
    const HeldRequest r =
        RequestWhileHeld(*runner_, *site_, heldLog ? site_->LogPath() : site_->TemplatePath(), kLongHoldMs, true);
    ExpectQuiet(r.response.run);
    EXPECT_TRUE(r.response.exists);
    EXPECT_EQ(r.response.bytes, kHeader);
    // It gave up on its own, and not before the wait was over.
    EXPECT_TRUE(r.endedHeld) << "the request waited for the holder to let go";
    EXPECT_GE(r.elapsedMs, static_cast<long>(kBusyWaitBoundMs) - 20);
    const std::string log = testkit::ReadFile(site_->LogPath());
    if (heldLog) {
      EXPECT_EQ(log, kLog);
    } else {
      // The template comes after the log: the hit was counted.
      EXPECT_EQ(log.substr(0, sizeof kLog - 1), kLog);
      EXPECT_EQ(log.substr(sizeof kLog - 1, 17), "42 198.51.100.23 ") << log;
    }
  }
}

LUMENO_FOR_EVERY_BUILD(BusyFileTest);

}  // namespace
}  // namespace e2e
