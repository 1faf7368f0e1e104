// The wait of an open that finds its file held by another process: the
// pauses between its tries, and the bound on them all. Only such a refusal
// is waited out; every other failure of an open is final at once.
#pragma once

#include <cstdint>

// How long one open waits in all, from its first refusal. With two web
// servers on one GlusterFS volume and 16 requests at once, the slowest of
// 3,200 requests took 1.6 to 1.9 s on a busy machine (the 99th percentile
// near 1 s): 2 s left too little room. Still well below the time a server
// gives a whole request (the bridge's limit is 10 s): readers share the
// template, so only the log is waited for among requests, and a request
// opens at most three files one after the other.
constexpr unsigned kBusyWaitBoundMs = 3000;

class CBusyWait {
 public:
  // The pause before the next try, in microseconds, counted from the first
  // call on the platform's monotonic clock; 0 once the bound has passed.
  // Sleeps nothing itself.
  unsigned NextPause();

  // The same against a clock of the caller's: the time since the first try.
  unsigned NextPauseAfter(std::uint64_t elapsedUs);

 private:
  bool m_bStarted = false;
  std::int64_t m_nStartMs = 0;
  unsigned m_nPauseUs = 0;
  std::uint64_t m_nRandom = 0;
};
