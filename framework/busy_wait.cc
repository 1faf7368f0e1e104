#include "framework/busy_wait.h"

#include "platform/clock.h"

namespace {

constexpr unsigned kFirstPauseUs = 1000;
// A holder that lets go is noticed within this, at the longest.
constexpr unsigned kLongestPauseUs = 50000;
// A wait that has lasted this long tries often again. A fresh wait's pauses
// are short and an old one's long, so without it the requests that came
// last take the file while the oldest sleep: with 16 at once on a shared
// volume a few ran out the bound (the slowest 3.9 s, the median 0.3 s).
constexpr std::uint64_t kOldWaitUs = 500000;
constexpr unsigned kOldWaitPauseUs = 5000;

std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

unsigned CBusyWait::NextPause() {
  const std::int64_t now = platform::MonotonicMs();
  if (!m_bStarted) {
    m_bStarted = true;
    m_nStartMs = now;
  }
  return NextPauseAfter(static_cast<std::uint64_t>(now - m_nStartMs) * 1000);
}

unsigned CBusyWait::NextPauseAfter(std::uint64_t elapsedUs) {
  constexpr std::uint64_t bound = std::uint64_t{kBusyWaitBoundMs} * 1000;
  if (elapsedUs >= bound) return 0;
  if (m_nPauseUs == 0) {
    m_nPauseUs = kFirstPauseUs;
    // Requests refused at the same moment must not come back in step: each
    // draws its own pauses, seeded from the moment and from where its stack
    // lies.
    int here = 0;
    m_nRandom = static_cast<std::uint64_t>(platform::MonotonicMs()) ^ reinterpret_cast<std::uintptr_t>(&here) ^
                (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)) << 7);
  } else if (m_nPauseUs < kLongestPauseUs) {
    m_nPauseUs = m_nPauseUs * 2 > kLongestPauseUs ? kLongestPauseUs : m_nPauseUs * 2;
  }
  const unsigned base = elapsedUs >= kOldWaitUs && m_nPauseUs > kOldWaitPauseUs ? kOldWaitPauseUs : m_nPauseUs;
  // Between three quarters and five quarters of the pause.
  const unsigned spread = base / 2;
  unsigned pause = base - spread / 2 + static_cast<unsigned>(SplitMix(m_nRandom) % (spread + 1));
  const std::uint64_t left = bound - elapsedUs;
  if (pause > left) pause = static_cast<unsigned>(left);
  return pause;
}
