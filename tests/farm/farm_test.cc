// Several web servers, one counter: the counter's directory on a GlusterFS
// volume that each web server mounts with a FUSE client of its own, every
// server a network namespace of the test's with lighttpd, the shipped
// example configuration and the bridge. The hit log's lock must hold across
// the machines, and what one server appends the next must read back.
#include "tests/farm/farm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/testing/test.h"
#include "tools/testing/test_server.h"

namespace {

using farm::Farm;

constexpr char kTemplate[] = "<html><body><p id=\"c\">~~~~~</p></body></html>";

// A whole counter page: the count, the previous visitor ("host on date at
// time"), the current visitor. False for anything else.
struct Page {
  int count = 0;
  std::string previous;
  std::string visitor;
};
bool ParsePage(const std::string& body, Page& page) {
  const std::string head = "<html><body><p id=\"c\">", tail = "</p></body></html>";
  const std::string last = "<br>Last accessed by ", current = "<br>Current visitor:";
  if (body.size() < head.size() + 10 + tail.size() || body.compare(0, head.size(), head) != 0 ||
      body.compare(body.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string block = body.substr(head.size(), body.size() - head.size() - tail.size());
  const std::size_t a = block.find(last), b = block.find(current);
  if (a != 10 || b == std::string::npos || b < a) return false;
  const std::string number = block.substr(0, 10);
  const std::size_t digits = number.find_first_not_of(' ');
  if (digits == std::string::npos || number.find_first_not_of("0123456789", digits) != std::string::npos) return false;
  page.count = std::stoi(number.substr(digits));
  page.previous = block.substr(a + last.size(), b - a - last.size());
  page.visitor = block.substr(b + current.size());
  return true;
}

struct Hit {
  int server = 0;
  int client = 0;  // across the farm, for its own address
  farm::Response response;
  double ms = 0;  // from the connection to the end of the answer
};

// The q-quantile of the hits' times, in milliseconds.
double Quantile(const std::vector<Hit>& hits, double q) {
  std::vector<double> ms;
  for (const Hit& hit : hits) ms.push_back(hit.ms);
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
}

// The hit log's lines, parsed; a line that isn't a whole record fails the test.
struct Line {
  int count = 0;
  std::string host;  // the client's address
  std::string when;  // "date at time", as the next page shows it
};
std::vector<Line> ReadLog(const std::string& text) {
  std::vector<Line> lines;
  for (const std::string& raw : testkit::Lines(text)) {
    Line line;
    const std::size_t space = raw.find(' ');
    const std::string host =
        space == std::string::npos ? "" : raw.substr(space + 1, raw.find(' ', space + 1) - space - 1);
    testkit::LogRecord record;
    EXPECT_TRUE(testkit::ParseLogRecord(raw, host, record)) << "line " << lines.size() + 1 << ": " << raw;
    line.count = record.count;
    line.host = host;
    line.when = record.date + " at " + record.time;
    lines.push_back(line);
  }
  return lines;
}

class FarmTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = farm::MissingPart();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string why;
    ASSERT_TRUE(farm_.Start(2, kTemplate, &why)) << why;
    long locks;
    ASSERT_TRUE(farm_.LockCalls(&locks, &why)) << why;  // counted from here on
  }
  void TearDown() override {
    if (HasFailure() && !farm_.dir.empty()) std::cerr << farm_.Logs();
    farm_.Stop();
  }

  // `perServer` clients on every server, each sending `requests` requests
  // one after the other; while keepGoing() holds, the clients of a server
  // for which `untilDone` is set go on past `requests`.
  std::vector<Hit> Load(const char* target, int perServer, int requests, int untilDoneServer = -1,
                        const std::function<void()>& during = nullptr) {
    const int clients = farm_.servers() * perServer;
    std::vector<std::vector<Hit>> hits(clients);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        const int server = c / perServer;
        if (farm_.clients().EnterNetwork()) {
          for (int i = 0; i < requests || (server == untilDoneServer && finished < clients - perServer); ++i) {
            const auto start = std::chrono::steady_clock::now();
            Hit hit{server, c, farm::Get(Farm::ClientAddress(c), Farm::ServerAddress(server), target)};
            hit.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            hits[c].push_back(hit);
          }
        }
        if (server != untilDoneServer) ++finished;
      });
    }
    if (during) during();
    for (auto& t : threads) t.join();
    std::vector<Hit> all;
    for (auto& h : hits) all.insert(all.end(), h.begin(), h.end());
    return all;
  }

  Farm farm_;
};

// Each whole page's count names its own line, which names the page's
// visitor, and the page's previous visitor is the line before. Thousands of
// pages: the faults are counted, and the first few shown.
void ExpectPagesMatchTheLog(const std::vector<Hit>& hits, const std::vector<Line>& lines, std::set<int>* shown) {
  int faults = 0;
  std::string first;
  const auto fault = [&](const std::string& what) {
    if (++faults <= 5) first += "\n  " + what;
  };
  for (const Hit& hit : hits) {
    Page page;
    if (!hit.response.ok || hit.response.status != 200 || !ParsePage(hit.response.body, page)) continue;
    const std::string visitor = Farm::ClientAddress(hit.client);
    const std::string count = "page " + std::to_string(page.count) + ": ";
    if (page.visitor != visitor) fault(count + "visitor " + page.visitor + ", not " + visitor);
    if (!shown->insert(page.count).second) fault(count + "shown twice");
    if (page.count < 1 || page.count > static_cast<int>(lines.size())) {
      fault(count + "not in the log");
      continue;
    }
    if (lines[page.count - 1].host != visitor) fault(count + "its line names " + lines[page.count - 1].host);
    const std::string previous = page.count == 1 ? "Unknown on Unknown at Unknown"
                                                 : lines[page.count - 2].host + " on " + lines[page.count - 2].when;
    if (page.previous != previous)
      fault(count + "previous visitor \"" + page.previous + "\", the log says \"" + previous + "\"");
  }
  EXPECT_EQ(faults, 0) << "pages that don't match the log, the first of them:" << first;
}

void ExpectCountsRunOn(const std::vector<Line>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i].count, static_cast<int>(i + 1)) << "the counts run on without a gap or a repeat";
}

TEST_F(FarmTest, EveryRequestToEitherServerIsCountedOnce) {
  constexpr int kPerServer = 8, kRequests = 200;
  const auto start = std::chrono::steady_clock::now();
  const auto hits = Load(Farm::kSafe, kPerServer, kRequests);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const int requests = 2 * kPerServer * kRequests;
  ASSERT_EQ(hits.size(), static_cast<std::size_t>(requests));
  int whole = 0;
  std::map<int, int> perServer;
  std::string firstBroken;
  for (const Hit& hit : hits) {
    Page page;
    const bool isWhole = hit.response.ok && hit.response.status == 200 && ParsePage(hit.response.body, page);
    if (!isWhole && firstBroken.empty())
      firstBroken = "server " + std::to_string(hit.server) + ": status " + std::to_string(hit.response.status) +
                    ", body \"" + hit.response.body + "\"";
    whole += isWhole;
    perServer[hit.server] += isWhole;
  }
  EXPECT_EQ(whole, requests) << "every page whole; the first that isn't: " << firstBroken;
  const auto lines = ReadLog(farm_.ReadCounterFile(Farm::kSafe, "access.dat"));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(requests)) << "every request counted, none twice";
  ExpectCountsRunOn(lines);
  std::set<int> shown;
  ExpectPagesMatchTheLog(hits, lines, &shown);
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(requests));

  // Each counted request took the log's lock once, each whole page the
  // template's; every other lock call was a refusal, waited out.
  long locks = 0;
  std::string why;
  ASSERT_TRUE(farm_.LockCalls(&locks, &why)) << why;
  std::printf(
      "farm: %d requests (2 servers x %d clients x %d), %zu counted, %d whole pages (%d + %d), "
      "%ld refusals waited out (%ld lock calls), %.1f s, %.0f requests/s; a request took %.0f ms (median), "
      "%.0f ms (99th percentile), %.0f ms at most\n",
      requests, kPerServer, kRequests, lines.size(), whole, perServer[0], perServer[1],
      locks - static_cast<long>(lines.size()) - whole, locks, seconds, requests / seconds, Quantile(hits, 0.5),
      Quantile(hits, 0.99), Quantile(hits, 1.0));
}

// The FUSE client of one server dies while both serve: the other's hits
// are all counted, the dead one's requests end in an error status, and the
// log holds whole records only.
TEST_F(FarmTest, AServerThatLosesItsMountAnswersErrorsAndTheOtherCountsOn) {
  constexpr int kPerServer = 4, kRequests = 100;
  int killedAt = 0;
  const auto hits = Load(Farm::kSafe, kPerServer, kRequests, /*untilDoneServer=*/1, [&] {
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          return (killedAt =
                      static_cast<int>(testkit::Lines(farm_.ReadCounterFile(Farm::kSafe, "access.dat")).size())) >= 50;
        },
        30000, 50))
        << "the farm counted fewer than 50 hits in 30 s";
    ASSERT_TRUE(farm_.KillMount(1, true));
  });

  int whole[2] = {0, 0}, errors = 0, after = 0;
  std::string strange;
  std::set<int> statuses;
  for (const Hit& hit : hits) {
    Page page;
    const bool isWhole = hit.response.ok && hit.response.status == 200 && ParsePage(hit.response.body, page);
    whole[hit.server] += isWhole;
    if (hit.server == 1 && !isWhole) {
      ++after;
      if (hit.response.ok && hit.response.status >= 400) {
        ++errors;
        statuses.insert(hit.response.status);
      } else if (strange.empty())
        strange = (hit.response.ok ? "status " + std::to_string(hit.response.status) : std::string("no answer")) +
                  ", body \"" + hit.response.body + "\"";
    }
  }
  EXPECT_EQ(errors, after) << "a page is whole or an error status; the first that is neither: " << strange;
  EXPECT_EQ(whole[0], kPerServer * kRequests);
  EXPECT_GT(after, 0) << "no request met the dead mount";

  const auto lines = ReadLog(farm_.ReadCounterFile(Farm::kSafe, "access.dat"));
  ExpectCountsRunOn(lines);
  std::set<int> shown;
  ExpectPagesMatchTheLog(hits, lines, &shown);
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(whole[0] + whole[1]));
  std::string codes;
  for (int status : statuses) codes.append(" ").append(std::to_string(status));
  std::printf(
      "farm, one mount killed after %d hits: server 0 %d whole pages of %d; server 1 %d whole pages, %d "
      "errors (status%s); %zu counted (%zu without a page)\n",
      killedAt, whole[0], kPerServer * kRequests, whole[1], errors, codes.c_str(), lines.size(),
      lines.size() - shown.size());
}

// The same load on a volume with GlusterFS's default caching and a mount
// with the FUSE client's default timeouts: a server reads back a log that
// the other has already lengthened, so hits are lost or counted twice.
TEST_F(FarmTest, TheVolumesDefaultCachingLosesOrRepeatsHits) {
  constexpr int kPerServer = 8, kRequests = 25;
  const auto hits = Load(Farm::kCached, kPerServer, kRequests);
  std::map<int, int> pagesPerCount;
  int whole = 0;
  for (const Hit& hit : hits) {
    Page page;
    if (hit.response.ok && hit.response.status == 200 && ParsePage(hit.response.body, page)) {
      ++whole;
      ++pagesPerCount[page.count];
    }
  }
  int repeated = 0;
  for (const auto& [count, pages] : pagesPerCount) repeated += pages - 1;
  const std::size_t lines = testkit::Lines(farm_.ReadCounterFile(Farm::kCached, "access.dat")).size();
  const int lost = whole - static_cast<int>(lines);
  std::printf(
      "farm, default caching: %zu requests, %d whole pages, %zu lines in the log, %d counts shown twice or "
      "more, %d hits lost\n",
      hits.size(), whole, lines, repeated, lost);
  EXPECT_GT(repeated + lost, 0) << "the documentation calls these settings unsafe; here they kept every hit";
}

// The checker, run as on a web server of the farm, names the volume behind
// each counter and the settings that the documentation requires, and finds
// the client that caches.
TEST_F(FarmTest, TheCheckerNamesTheVolumeAndItsSettings) {
  const struct {
    const char* executable;
    const char* volume;
    const char* mountPoint;
    int exitCode;  // the client of the cached volume runs with the kernel's caches on
  } cases[] = {{"/counter/lumeno.exe", "farm", "/mnt/safe", 0},
               {"/cached/lumeno.exe", "farm-cached", "/mnt/cached", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    testkit::WriteFile(farm_.dir + "/request.ini",
                       std::string("[CGI]\r\nExecutable Path=") + c.executable +
                           "\r\nServer Name=www.example.org\r\n[System]\r\nOutput File=" + farm_.dir + "/out.html\r\n");
    const auto run = farm_.RunOnServer(0, {"/usr/bin/env", "LUMENO_REGISTRY=" + farm_.dir + "/registry.reg",
                                           LUMENO_TEST_CHECKER, farm_.dir + "/request.ini"});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    const bool cachedTimeouts =
        run.out.find("PROBLEM: the GlusterFS client of this mount runs with attribute-timeout=1") != std::string::npos;
    EXPECT_EQ(cachedTimeouts, c.exitCode != 0) << run.out;
    EXPECT_NE(run.out.find(std::string("File system: GlusterFS (fuse.glusterfs, 10.211.0.1:") + c.volume + " on " +
                           farm_.dir + c.mountPoint + ")\n"),
              std::string::npos)
        << run.out;
    for (const char* option : {"quick-read", "stat-prefetch", "write-behind"})
      EXPECT_NE(run.out.find(std::string("gluster volume set ") + c.volume + " performance." + option + " off"),
                std::string::npos)
          << run.out;
  }
}

}  // namespace

namespace {

// The day's key on the farm's shared volume: 16 bridges on a new day, 8 on
// each server at once, on an empty state directory. All use one key, so a
// visitor is one token whichever server answers; no loser's temporary is
// left behind.
TEST_F(FarmTest, BridgesOnBothServersShareOneDayKey) {
  const std::string state = farm_.dir + "/mnt/safe/state";
  ASSERT_EQ(farm_.RunOnServer(0, {"/bin/mkdir", "-m", "0700", state}).exitCode, 0);
  std::vector<std::thread> threads;
  std::vector<testkit::RunResult> runs(farm_.servers());
  for (int s = 0; s < farm_.servers(); ++s) {
    threads.emplace_back([&, s] {
      const std::string own = farm_.dir + "/s" + std::to_string(s);
      const std::string env =
          "env -i REQUEST_METHOD=GET SCRIPT_NAME=/counter/lumeno.cgi SERVER_NAME=www.example.org "
          "REMOTE_ADDR=203.0.113.7 'HTTP_USER_AGENT=Mozilla/5.0 Firefox/133.0' QUERY_STRING=txt "
          "TMPDIR=" +
          own + "/tmp LUMENO_REGISTRY=" + farm_.dir + "/registry.reg LUMENO_STATE_DIR=" + state + " " + farm_.dir +
          "/bin/lumeno-cgi";
      runs[s] = farm_.RunOnServer(s, {"/bin/sh", "-c", "for i in 1 2 3 4 5 6 7 8; do " + env + " & done; wait"});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& run : runs) EXPECT_EQ(run.err, "");
  const auto listing = farm_.RunOnServer(1, {"/bin/ls", "-A", state});
  const auto names = testkit::Lines(listing.out);
  ASSERT_EQ(names.size(), 1u) << listing.out;
  EXPECT_EQ(names[0].rfind("key-", 0), 0u) << names[0];
  std::set<std::string> hosts;
  const auto lines = testkit::Lines(farm_.ReadCounterFile(Farm::kSafe, "access.dat"));
  for (const std::string& line : lines) {
    const std::size_t blank = line.find(' ');
    hosts.insert(line.substr(blank + 1, line.find(' ', blank + 1) - blank - 1));
  }
  EXPECT_EQ(lines.size(), 16u);
  ASSERT_EQ(hosts.size(), 1u) << "one visitor, one token, whichever server";
  EXPECT_EQ(hosts.begin()->size(), 13u) << *hosts.begin();
}

}  // namespace
