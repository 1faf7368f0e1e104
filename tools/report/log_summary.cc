#include "tools/report/log_summary.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "hitlog/hit_record.h"

namespace report {

namespace {

// Calls f(text, length, next) for each line of [b, e), next pointing just
// after the line's end; stops when f returns false. A line ends at LF, at
// CR LF or at a CR alone; the last line may have no end. whole(text,
// length, next) is offered each text up to an LF first, without its CR
// LF: when it takes it (it must take none with a CR in it), that is the
// line, and the search for a lone CR is spared.
template <class F, class W>
void ForEachLine(const char* b, const char* e, F&& f, W&& whole) {
  const char* p = b;
  while (p < e) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
    const char* stop = lf ? lf : e;
    if (lf) {
      const char* textEnd = stop > p && stop[-1] == '\r' ? stop - 1 : stop;
      if (whole(p, static_cast<std::size_t>(textEnd - p), lf + 1)) {
        p = lf + 1;
        continue;
      }
    }
    const char* q = p;
    for (;;) {
      const char* cr = static_cast<const char*>(std::memchr(q, '\r', static_cast<std::size_t>(stop - q)));
      if (cr == nullptr || (cr + 1 == stop && lf)) break;
      if (!f(q, static_cast<std::size_t>(cr - q), cr + 1)) return;
      q = cr + 1;
    }
    if (lf == nullptr) {
      if (q < e) f(q, static_cast<std::size_t>(e - q), e);
      return;
    }
    const char* textEnd = stop > q && stop[-1] == '\r' ? stop - 1 : stop;
    if (!f(q, static_cast<std::size_t>(textEnd - q), lf + 1)) return;
    p = lf + 1;
  }
}

template <class F>
void ForEachLine(const char* b, const char* e, F&& f) {
  ForEachLine(b, e, f, [](const char*, std::size_t, const char*) { return false; });
}

Stamp StampOf(const HitRecord& r) { return Stamp{r.year, r.month, r.day, r.hour, r.minute, r.second}; }
int DayKey(const HitRecord& r) { return r.year * 10000 + r.month * 100 + r.day; }
bool Follows(std::int32_t count, std::int32_t previous) {
  return static_cast<std::uint32_t>(count) == static_cast<std::uint32_t>(previous) + 1u;
}

struct HostAcc {
  std::uint64_t hits = 0;
  int lastDay = -1;
  std::vector<int> days;
};
// Hosts by name, open addressing. A report makes one lookup per record, the
// largest cost after the parse; each name is kept once, in blocks of the
// table's own, so that comparing never reaches back into the logs' pages.
class HostMap {
 public:
  HostMap() : slots_(1024) {}
  HostAcc& operator[](std::string_view name) {
    const std::uint64_t h = Hash(name);
    std::size_t i = h & (slots_.size() - 1);
    for (;; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.index == 0) break;
      if (s.hash == h && s.name == name) return entries_[s.index - 1].second;
    }
    const std::string_view kept = Keep(name);
    entries_.emplace_back(kept, HostAcc());
    slots_[i] = {h, static_cast<std::uint32_t>(entries_.size()), kept};
    if (entries_.size() * 2 > slots_.size()) Grow();
    return entries_.back().second;
  }
  const HostAcc* Find(std::string_view name) const {
    const std::uint64_t h = Hash(name);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.index == 0) return nullptr;
      if (s.hash == h && s.name == name) return &entries_[s.index - 1].second;
    }
  }
  std::size_t size() const { return entries_.size(); }
  std::vector<std::pair<std::string_view, HostAcc>>::iterator begin() { return entries_.begin(); }
  std::vector<std::pair<std::string_view, HostAcc>>::iterator end() { return entries_.end(); }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = 0;  // into entries_, from 1; 0: free
    std::string_view name;
  };
  static std::uint64_t Hash(std::string_view s) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBull;
    return h ^ (h >> 29);
  }
  std::string_view Keep(std::string_view name) {
    constexpr std::size_t kBlock = 1 << 16;
    if (name.size() > kBlock / 4) {
      blocks_.push_back(std::make_unique<char[]>(name.size()));
      std::memcpy(blocks_.back().get(), name.data(), name.size());
      return std::string_view(blocks_.back().get(), name.size());
    }
    if (current_ == nullptr || used_ + name.size() > kBlock) {
      // The big names' blocks stand between; the current one is always last.
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
      current_ = blocks_.back().get();
    }
    char* at = current_ + used_;
    std::memcpy(at, name.data(), name.size());
    used_ += name.size();
    return std::string_view(at, name.size());
  }
  void Grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    for (const Slot& s : slots_) {
      if (s.index == 0) continue;
      std::size_t i = s.hash & (bigger.size() - 1);
      while (bigger[i].index != 0) i = (i + 1) & (bigger.size() - 1);
      bigger[i] = s;
    }
    slots_.swap(bigger);
  }
  std::vector<Slot> slots_;
  std::vector<std::pair<std::string_view, HostAcc>> entries_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* current_ = nullptr;
  std::size_t used_ = 0;
};

// What a thread gathers whatever the order: hits by host, day and hour.
struct Tally {
  HostMap hosts;
  std::unordered_map<int, std::uint64_t> dayHits;
  std::array<std::uint64_t, 24> hours{};
};

// One block of a log, read by one thread; what depends on order is kept
// apart so that the blocks can be joined in the order of the file.
struct Piece {
  std::uint64_t lines = 0;
  std::uint64_t records = 0;  // within the range
  bool any = false;           // any record, within the range or not: the count goes on through them all
  std::int32_t firstCount = 0, lastCount = 0;
  std::uint64_t firstLine = 0;  // of the first record, in the piece
  Stamp firstStamp;
  bool firstInRange = false;
  std::string firstText, lastText;  // of the first and last records
  bool anyInRange = false;
  Stamp inFirst, inLast;  // the first and last records within the range
  struct Step {
    std::uint64_t line;
    std::int32_t count, previous;
  };
  std::vector<Step> breaks;  // the first kMaxBreaks
  std::uint64_t breakCount = 0;
  std::uint64_t bad = 0;
  std::vector<std::uint64_t> badLines;  // the first kMaxBadExamples
};

bool InRange(const DateRange& range, int day) { return day >= range.since && day <= range.until; }

void ReadPiece(const char* begin, const char* end, const DateRange& range, Piece& piece, Tally& tally) {
  std::uint64_t line = 0;
  int lastDay = -1;
  std::uint64_t* dayHits = nullptr;
  const char* lastText = nullptr;
  std::size_t lastLength = 0;
  auto take = [&](const HitRecord& r, const char* text, std::size_t n) {
    const int day = DayKey(r);
    const bool in = InRange(range, day);
    if (!piece.any) {
      piece.any = true;
      piece.firstCount = r.count;
      piece.firstLine = line;
      piece.firstStamp = StampOf(r);
      piece.firstInRange = in;
      piece.firstText.assign(text, n);
    } else if (!Follows(r.count, piece.lastCount) && in) {
      if (piece.breaks.size() < kMaxBreaks) piece.breaks.push_back({line, r.count, piece.lastCount});
      ++piece.breakCount;
    }
    piece.lastCount = r.count;
    lastText = text;
    lastLength = n;
    ++line;
    if (!in) return;
    if (!piece.anyInRange) piece.inFirst = StampOf(r);
    piece.anyInRange = true;
    piece.inLast = StampOf(r);
    ++piece.records;
    if (day != lastDay) {
      dayHits = &tally.dayHits[day];
      lastDay = day;
    }
    ++*dayHits;
    ++tally.hours[static_cast<std::size_t>(r.hour)];
    HostAcc& host = tally.hosts[r.host];
    ++host.hits;
    if (host.lastDay != day) {
      host.lastDay = day;
      host.days.push_back(day);
    }
  };
  // Where the bad line just read ends, when a lone CR ends it.
  const char* afterBadCr = nullptr;
  ForEachLine(
      begin, end,
      [&](const char* text, std::size_t n, const char* next) {
        HitRecord r;
        if (n <= kMaxLine && ReadHitRecord(text, n, r)) {
          take(r, text, n);
        } else if (text == afterBadCr && text + n == end && n > 0 &&
                   std::all_of(text, text + n, [](char c) { return c == '\0'; })) {
          // The zero bytes that a power loss left at the log's end behind a
          // torn record and its lone CR: the same damage, one line with it.
        } else {
          afterBadCr = next[-1] == '\r' ? next : nullptr;
          if (piece.badLines.size() < kMaxBadExamples) piece.badLines.push_back(line);
          ++piece.bad;
          ++line;
        }
        return true;
      },
      [&](const char* text, std::size_t n, const char*) {
        HitRecord r;
        if (n > kMaxLine || !ReadRecordAsWritten(text, n, r)) return false;
        take(r, text, n);
        return true;
      });
  piece.lines = line;
  if (lastText) piece.lastText.assign(lastText, lastLength);
}

// A block's room, left as it comes: the reads fill what is used.
class Buffer {
 public:
  explicit Buffer(std::size_t size) : bytes_(new char[size]), size_(size) {}
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

// A log as it is read: one thread at a time takes its next block, cut after
// the last line end in it, and carries the line begun behind the cut over
// to the next block.
struct LogState {
  std::mutex lock;
  NamedLog* log = nullptr;
  bool done = false;
  std::uint64_t next = 0;  // a plain log on disk: where the next block starts
  std::string carry;
  bool skipping = false;     // within a line too long to be a record
  bool skippedCr = false;    // that line ended at a CR just before this block: an LF here is its end too
  std::deque<Piece> pieces;  // in the order of the file; a deque keeps each in place as more are added
};

// Where a block may be cut: just after its last LF, or else its last CR that
// has a byte after it (which is no LF); 0 where it may not be cut.
std::size_t CutPoint(const char* data, std::size_t n) {
  for (std::size_t i = n; i > 0; --i)
    if (data[i - 1] == '\n') return i;
  for (std::size_t i = n - 1; i > 0; --i)
    if (data[i - 1] == '\r') return i;
  return 0;
}

// Takes the log's next block into buffer (under the log's lock): the carried
// line first, then the file's bytes. Returns the block to read, its length in
// *length, and the piece it fills; null when there is nothing to read.
const char* NextBlock(LogState& s, Buffer& buffer, std::size_t* length, Piece** piece,
                      std::atomic<std::uint64_t>* progress) {
  const std::uint64_t before = s.log->stream->Consumed();
  std::size_t n = s.carry.size();
  std::memcpy(buffer.data(), s.carry.data(), n);
  s.carry.clear();
  bool end = false;
  while (n < buffer.size()) {
    const std::size_t got = s.log->stream->Read(buffer.data() + n, buffer.size() - n);
    if (got == 0) {
      end = true;
      break;
    }
    n += got;
  }
  if (progress) progress->fetch_add(s.log->stream->Consumed() - before, std::memory_order_relaxed);
  const char* data = buffer.data();
  if (s.skippedCr) {
    s.skippedCr = false;
    if (n > 0 && data[0] == '\n') ++data, --n;
  }
  if (s.skipping) {
    std::size_t i = 0;
    while (i < n && data[i] != '\n' && data[i] != '\r') ++i;
    if (i < n) {
      s.skipping = false;
      if (data[i] == '\r') {
        if (i + 1 == n)
          s.skippedCr = true;
        else if (data[i + 1] == '\n')
          ++i;
      }
      ++i;
    } else if (end) {
      s.skipping = false;
    }
    data += i;
    n -= i;
  }
  if (end) s.done = true;
  s.pieces.emplace_back();
  *piece = &s.pieces.back();
  if (end || n == 0) {
    *length = n;
    return data;
  }
  const std::size_t cut = CutPoint(data, n);
  if (cut == 0) {
    // A line as long as a block: no record; its bytes are passed over as they come.
    (*piece)->lines = 1;
    (*piece)->bad = 1;
    (*piece)->badLines.push_back(0);
    if (data[n - 1] == '\r')
      s.skippedCr = true;
    else
      s.skipping = true;
    *length = 0;
    return data;
  }
  s.carry.assign(data + cut, n - cut);
  *length = cut;
  return data;
}

// A block of a plain log on disk, read on any thread: the lines that start
// in [at, at + kBlockSize), the one that crosses its end read to its end.
void ReadOwnedLines(LogStream& in, std::uint64_t at, Buffer& buffer, const DateRange& range, Piece& piece, Tally& tally,
                    std::atomic<std::uint64_t>* progress) {
  const std::uint64_t from = at == 0 ? 0 : at - 1;  // the byte before tells whether a line starts at `at`
  const std::size_t want = static_cast<std::size_t>(at - from) + kBlockSize + kMaxLine + 1;
  const std::size_t n = in.ReadAt(from, buffer.data(), want);
  const bool end = n < want;
  if (progress) progress->fetch_add(std::min<std::uint64_t>(n, kBlockSize), std::memory_order_relaxed);
  const char* b = buffer.data();
  const auto starts = [&](std::size_t i) { return b[i - 1] == '\n' || (b[i - 1] == '\r' && b[i] != '\n'); };
  const std::size_t first = static_cast<std::size_t>(at - from), limit = first + kBlockSize;
  std::size_t p = first;
  if (at != 0)
    while (p < n && p < limit && !starts(p)) ++p;
  if (p >= n || p >= limit) return;  // within a line that began before
  std::size_t e = limit;
  while (e < n && !starts(e)) ++e;
  if (e < n || end) {
    ReadPiece(b + p, b + std::min(e, n), range, piece, tally);
    return;
  }
  // The last line that starts here runs on past kMaxLine: no record; passed over.
  std::size_t q = limit - 1;
  while (q > p && !starts(q)) --q;
  ReadPiece(b + p, b + q, range, piece, tally);
  if (piece.badLines.size() < kMaxBadExamples) piece.badLines.push_back(piece.lines);
  ++piece.bad;
  ++piece.lines;
}

// Everything of one kind of log (hits, or crawlers' requests) in a directory.
struct KindTotals {
  HostMap hosts;  // each host's days sorted, once each
  std::unordered_map<int, std::uint64_t> dayHits;
  std::array<std::uint64_t, 24> hours{};
  std::uint64_t hits = 0;
  bool any = false;
  Stamp first, last;
  std::vector<Break> breaks;
  std::uint64_t breakCount = 0;
  std::uint64_t bad = 0;
  std::vector<Place> badExamples;
  std::vector<LogFile> logs;
};

// f(0) ... f(parts - 1), on threads of their own where the system gives them,
// else on this one; the first exception of any is thrown here after all end.
template <class F>
void InParts(std::size_t parts, F&& f) {
  std::mutex lock;
  std::exception_ptr failure;
  auto guarded = [&](std::size_t part) {
    try {
      f(part);
    } catch (...) {
      std::lock_guard<std::mutex> l(lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  std::size_t part = 1;
  try {
    workers.reserve(parts);
    for (; part < parts; ++part) workers.emplace_back(guarded, part);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  for (std::size_t rest = part; rest < parts; ++rest) guarded(rest);
  guarded(0);
  for (std::thread& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
}

// The tallies of the threads, joined into the first: hits summed, days
// gathered, sorted and made unique on the threads again.
void JoinTallies(std::vector<Tally*>& tallies, KindTotals& totals) {
  totals.hosts = std::move(tallies[0]->hosts);
  HostMap& hosts = totals.hosts;
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    Tally* t = tallies[i];
    for (std::size_t h = 0; h < 24; ++h) totals.hours[h] += t->hours[h];
    for (const auto& [day, hits] : t->dayHits) totals.dayHits[day] += hits;
    if (i > 0)
      for (auto& [name, acc] : t->hosts) hosts[name].hits += acc.hits;
  }
  tallies.erase(tallies.begin());
  const std::size_t count = hosts.size();
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(tallies.size(), count / 256 + 1));
  auto days = [&](std::size_t part) {
    for (auto it = hosts.begin() + static_cast<std::ptrdiff_t>(count * part / parts),
              stop = hosts.begin() + static_cast<std::ptrdiff_t>(count * (part + 1) / parts);
         it != stop; ++it) {
      std::vector<int>& seen = it->second.days;
      for (Tally* t : tallies)
        if (const HostAcc* other = t->hosts.Find(it->first))
          seen.insert(seen.end(), other->days.begin(), other->days.end());
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    }
  };
  InParts(parts, days);
}

// The logs of one kind in the order of their first record, their pieces
// joined one after another.
void JoinInOrder(std::vector<LogState*>& states, KindTotals& totals) {
  std::vector<std::size_t> order(states.size());
  struct First {
    bool any = false;
    const Piece* piece = nullptr;
  };
  std::vector<First> first(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    order[i] = i;
    for (const Piece& p : states[i]->pieces)
      if (p.any) {
        first[i] = {true, &p};
        break;
      }
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (first[a].any != first[b].any) return first[a].any;
    if (!first[a].any) return false;
    const std::int64_t ka = first[a].piece->firstStamp.Key(), kb = first[b].piece->firstStamp.Key();
    if (ka != kb) return ka < kb;
    return first[a].piece->firstCount < first[b].piece->firstCount;
  });

  bool haveCount = false;
  std::int32_t previous = 0;
  const std::string* previousLast = nullptr;
  for (std::size_t i : order) {
    LogFile file;
    file.file = states[i]->log->file;
    file.crawlers = states[i]->log->crawlers;
    const std::string& name = file.file;
    // The rotation's copy of the record it carried over into this log: counted once.
    file.carriedOver = previousLast && first[i].any && first[i].piece->firstText == *previousLast;
    bool firstOfLog = true;
    std::uint64_t line = 0;
    for (const Piece& piece : states[i]->pieces) {
      file.records += piece.records;
      if (piece.any) {
        if (firstOfLog && file.carriedOver) {
          if (piece.firstInRange) {
            --file.records;
            HitRecord r;
            ReadHitRecord(piece.firstText.data(), piece.firstText.size(), r);
            --totals.dayHits[DayKey(r)];
            --totals.hours[static_cast<std::size_t>(r.hour)];
            --totals.hosts[r.host].hits;
          }
        } else if (haveCount && !Follows(piece.firstCount, previous) && piece.firstInRange) {
          if (totals.breaks.size() < kMaxBreaks)
            totals.breaks.push_back({name, line + piece.firstLine + 1, piece.firstCount, previous});
          ++totals.breakCount;
        }
        firstOfLog = false;
        for (const Piece::Step& s : piece.breaks)
          if (totals.breaks.size() < kMaxBreaks)
            totals.breaks.push_back({name, line + s.line + 1, s.count, s.previous});
        totals.breakCount += piece.breakCount;
        previous = piece.lastCount;
        haveCount = true;
        previousLast = &piece.lastText;
      }
      if (piece.anyInRange) {
        if (!totals.any) totals.first = piece.inFirst;
        totals.any = true;
        totals.last = piece.inLast;
      }
      for (std::uint64_t b : piece.badLines)
        if (totals.badExamples.size() < kMaxBadExamples) totals.badExamples.push_back({name, line + b + 1});
      totals.bad += piece.bad;
      line += piece.lines;
    }
    totals.hits += file.records;
    totals.logs.push_back(std::move(file));
  }
}

}  // namespace

struct Gathered {
  KindTotals kinds[2];  // hits, crawlers
};

void GatheredDeleter::operator()(Gathered* g) const { delete g; }

GatheredPtr Gather(std::vector<NamedLog>& logs, unsigned threads, const DateRange& range,
                   std::atomic<std::uint64_t>* progress) {
  if (threads == 0) threads = 1;
  std::vector<std::unique_ptr<LogState>> states;
  for (NamedLog& log : logs) {
    states.push_back(std::make_unique<LogState>());
    states.back()->log = &log;
  }
  const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, 256));
  std::vector<std::array<Tally, 2>> tallies(workers);
  std::mutex failed;
  std::exception_ptr failure;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> reading{0};  // threads that had the memory for a block

  auto work = [&](std::size_t worker) {
    std::unique_ptr<Buffer> room;
    try {
      // Not zeroed: every byte used is read into it first.
      room = std::make_unique<Buffer>(kBlockSize + kMaxLine + 2);
    } catch (const std::bad_alloc&) {
      return;  // memory for fewer threads: the others do the work
    }
    ++reading;
    Buffer& buffer = *room;
    try {
      for (;;) {
        if (stop.load()) return;
        // A log that no other thread is reading, else the first that is not done, waited for.
        LogState* got = nullptr;
        std::unique_lock<std::mutex> held;
        for (std::size_t k = 0; k < states.size() && !got; ++k) {
          LogState& s = *states[(worker + k) % states.size()];
          std::unique_lock<std::mutex> l(s.lock, std::try_to_lock);
          if (l && !s.done) {
            got = &s;
            held = std::move(l);
          }
        }
        for (std::size_t k = 0; k < states.size() && !got; ++k) {
          LogState& s = *states[k];
          std::unique_lock<std::mutex> l(s.lock);
          if (!s.done) {
            got = &s;
            held = std::move(l);
          }
        }
        if (!got) return;
        if (got->log->stream->Positional()) {
          const std::uint64_t at = got->next;
          got->next += kBlockSize;
          if (got->next >= got->log->stream->Size()) got->done = true;
          Piece& piece = got->pieces.emplace_back();
          held.unlock();
          try {
            ReadOwnedLines(*got->log->stream, at, buffer, range, piece, tallies[worker][got->log->crawlers ? 1 : 0],
                           progress);
          } catch (const LogError& e) {
            throw LogError(got->log->file + ": " + e.what());
          }
          continue;
        }
        std::size_t length = 0;
        Piece* piece = nullptr;
        const char* block = nullptr;
        try {
          block = NextBlock(*got, buffer, &length, &piece, progress);
        } catch (const LogError& e) {
          throw LogError(got->log->file + ": " + e.what());
        }
        held.unlock();
        // A piece without bytes (a line passed over) keeps the line NextBlock counted.
        if (length > 0) ReadPiece(block, block + length, range, *piece, tallies[worker][got->log->crawlers ? 1 : 0]);
      }
    } catch (...) {
      std::lock_guard<std::mutex> l(failed);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  std::vector<std::thread> pool;
  try {
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work, w);
  } catch (const std::system_error&) {
    // No more threads to be had: those started do the work.
  } catch (const std::bad_alloc&) {
  }
  work(0);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  if (reading == 0) throw std::bad_alloc();

  GatheredPtr g(new Gathered);
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<Tally*> mine;
    for (auto& t : tallies) mine.push_back(&t[kind]);
    JoinTallies(mine, g->kinds[kind]);
    for (auto& t : tallies) t[kind] = Tally();
    std::vector<LogState*> ofKind;
    for (auto& s : states)
      if ((s->log->crawlers ? 1 : 0) == kind) ofKind.push_back(s.get());
    JoinInOrder(ofKind, g->kinds[kind]);
  }
  return g;
}

namespace {

std::vector<HostHits> Top(HostMap& hosts) {
  std::vector<std::pair<std::string_view, std::uint64_t>> ranked;
  ranked.reserve(hosts.size());
  for (auto& [name, acc] : hosts) ranked.emplace_back(name, acc.hits);
  const std::size_t top = std::min(kTopHosts, ranked.size());
  std::partial_sort(
      ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(top), ranked.end(),
      [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  std::vector<HostHits> out;
  for (std::size_t i = 0; i < top; ++i) out.push_back({std::string(ranked[i].first), ranked[i].second});
  return out;
}

// Parts joined into one: hosts that meet counted once, a day's hits summed.
void Merge(const KindTotals& from, KindTotals& into) {
  for (auto& [name, acc] : const_cast<HostMap&>(from.hosts)) {
    HostAcc& to = into.hosts[name];
    to.hits += acc.hits;
    to.days.insert(to.days.end(), acc.days.begin(), acc.days.end());
  }
  for (const auto& [day, hits] : from.dayHits) into.dayHits[day] += hits;
  for (std::size_t h = 0; h < 24; ++h) into.hours[h] += from.hours[h];
  into.hits += from.hits;
  if (from.any) {
    if (!into.any || from.first.Key() < into.first.Key()) into.first = from.first;
    if (!into.any || from.last.Key() > into.last.Key()) into.last = from.last;
    into.any = true;
  }
  for (const Break& b : from.breaks)
    if (into.breaks.size() < kMaxBreaks) into.breaks.push_back(b);
  into.breakCount += from.breakCount;
  for (const Place& p : from.badExamples)
    if (into.badExamples.size() < kMaxBadExamples) into.badExamples.push_back(p);
  into.bad += from.bad;
  into.logs.insert(into.logs.end(), from.logs.begin(), from.logs.end());
}

}  // namespace

HostKind KindOfHost(const std::string& h) {
  auto all = [&](std::size_t from, std::size_t to, const char* set) {
    for (std::size_t i = from; i < to; ++i)
      if (std::strchr(set, h[i]) == nullptr || h[i] == '\0') return false;
    return true;
  };
  if (h.size() == 13 && h[0] == 'v' && all(1, 13, "abcdefghijklmnopqrstuvwxyz234567")) return HostKind::kVisitors;
  // IPv4: four numbers of 0-255.
  int parts = 0, value = -1;
  bool ipv4 = !h.empty();
  for (char c : h) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      if (value > 255) ipv4 = false;
    } else if (c == '.' && value >= 0) {
      ++parts;
      value = -1;
    } else {
      ipv4 = false;
    }
    if (!ipv4) break;
  }
  if (ipv4 && parts == 3 && value >= 0)
    return value == 0 && h.size() >= 2 && h.compare(h.size() - 2, 2, ".0") == 0 ? HostKind::kNetworks
                                                                                : HostKind::kAddresses;
  // IPv6: hex groups and colons; a network of 48 bits is one to three groups and "::".
  if (h.find(':') != std::string::npos && all(0, h.size(), "0123456789abcdefABCDEF:.")) {
    const std::size_t dc = h.find("::");
    if (dc != std::string::npos && dc + 2 == h.size() && dc > 0 && h.find("::", dc + 1) == std::string::npos) {
      const std::string head = h.substr(0, dc);
      if (std::count(head.begin(), head.end(), ':') <= 2 && head.find('.') == std::string::npos)
        return HostKind::kNetworks;
    }
    return HostKind::kAddresses;
  }
  return HostKind::kHosts;
}

Summary Summarize(const std::vector<const Gathered*>& parts) {
  KindTotals joined[2];
  const KindTotals* kinds[2] = {nullptr, nullptr};
  if (parts.size() == 1) {
    kinds[0] = &parts[0]->kinds[0];
    kinds[1] = &parts[0]->kinds[1];
  } else {
    for (int k = 0; k < 2; ++k) {
      for (const Gathered* p : parts) Merge(p->kinds[k], joined[k]);
      for (auto& [name, acc] : joined[k].hosts) {
        std::sort(acc.days.begin(), acc.days.end());
        acc.days.erase(std::unique(acc.days.begin(), acc.days.end()), acc.days.end());
      }
      kinds[k] = &joined[k];
    }
  }
  HostMap& hosts = const_cast<HostMap&>(kinds[0]->hosts);
  HostMap& crawlers = const_cast<HostMap&>(kinds[1]->hosts);

  Summary s;
  s.hits = kinds[0]->hits;
  s.anyHit = kinds[0]->any;
  s.first = kinds[0]->first;
  s.last = kinds[0]->last;
  s.hours = kinds[0]->hours;
  s.crawlerRequests = kinds[1]->hits;
  for (int k = 0; k < 2; ++k) {
    for (const Break& b : kinds[k]->breaks)
      if (s.breaks.size() < kMaxBreaks) s.breaks.push_back(b);
    s.breakCount += kinds[k]->breakCount;
    for (const Place& p : kinds[k]->badExamples)
      if (s.badExamples.size() < kMaxBadExamples) s.badExamples.push_back(p);
    s.badLines += kinds[k]->bad;
    s.logs.insert(s.logs.end(), kinds[k]->logs.begin(), kinds[k]->logs.end());
  }

  // Days: a sorted list, a day found by its place in it.
  std::vector<int> dayKeys;
  for (int k = 0; k < 2; ++k)
    for (const auto& [day, hits] : kinds[k]->dayHits)
      if (hits > 0) dayKeys.push_back(day);
  std::sort(dayKeys.begin(), dayKeys.end());
  dayKeys.erase(std::unique(dayKeys.begin(), dayKeys.end()), dayKeys.end());
  const auto dayIndex = [&](int day) {
    return static_cast<std::size_t>(std::lower_bound(dayKeys.begin(), dayKeys.end(), day) - dayKeys.begin());
  };
  std::vector<int> monthKeys;
  for (int d : dayKeys)
    if (monthKeys.empty() || monthKeys.back() != d / 100) monthKeys.push_back(d / 100);
  const auto monthIndex = [&](int month) {
    return static_cast<std::size_t>(std::lower_bound(monthKeys.begin(), monthKeys.end(), month) - monthKeys.begin());
  };
  s.days.resize(dayKeys.size());
  s.months.resize(monthKeys.size());
  for (std::size_t d = 0; d < dayKeys.size(); ++d) {
    s.days[d].year = dayKeys[d] / 10000;
    s.days[d].month = dayKeys[d] / 100 % 100;
    s.days[d].day = dayKeys[d] % 100;
  }
  for (std::size_t m = 0; m < monthKeys.size(); ++m) {
    s.months[m].year = monthKeys[m] / 100;
    s.months[m].month = monthKeys[m] % 100;
  }
  for (const auto& [day, hits] : kinds[0]->dayHits)
    if (hits > 0) s.days[dayIndex(day)].hits += hits, s.months[monthIndex(day / 100)].hits += hits;
  for (const auto& [day, hits] : kinds[1]->dayHits)
    if (hits > 0)
      s.days[dayIndex(day)].crawlerRequests += hits, s.months[monthIndex(day / 100)].crawlerRequests += hits;

  // Each host's days and months counted, in pieces on several threads where the hosts are many.
  const std::size_t count = hosts.size();
  const std::size_t pieces = std::min<std::size_t>(16, count / 4096 + 1);
  struct Counts {
    std::vector<KindCounts> days, months;
    KindCounts hosts{};
  };
  std::vector<Counts> counts(pieces);
  auto countPart = [&](std::size_t part) {
    Counts& c = counts[part];
    c.days.assign(dayKeys.size(), KindCounts{});
    c.months.assign(monthKeys.size(), KindCounts{});
    for (auto it = hosts.begin() + static_cast<std::ptrdiff_t>(count * part / pieces),
              stop = hosts.begin() + static_cast<std::ptrdiff_t>(count * (part + 1) / pieces);
         it != stop; ++it) {
      const std::size_t kind = KindIndex(KindOfHost(std::string(it->first)));
      int month = -1;
      for (int day : it->second.days) {
        ++c.days[dayIndex(day)][kind];
        if (day / 100 != month) ++c.months[monthIndex(day / 100)][kind];
        month = day / 100;
      }
      ++c.hosts[kind];
    }
  };
  InParts(pieces, countPart);
  for (const Counts& c : counts)
    for (std::size_t k = 0; k < kHostKinds; ++k) {
      for (std::size_t d = 0; d < c.days.size(); ++d) s.days[d].kinds[k] += c.days[d][k];
      for (std::size_t m = 0; m < c.months.size(); ++m) s.months[m].kinds[k] += c.months[m][k];
      s.hostKinds[k] += c.hosts[k];
    }
  for (DayHits& d : s.days)
    for (std::uint64_t n : d.kinds) d.hosts += n;
  for (MonthHits& m : s.months)
    for (std::uint64_t n : m.kinds) m.hosts += n;
  s.hosts = hosts.size();
  const auto has = [&](HostKind k) { return s.hostKinds[KindIndex(k)] > 0; };
  std::size_t present = 0;
  for (std::uint64_t n : s.hostKinds) present += n > 0 ? 1 : 0;
  // One word for all: masked networks among addresses are addresses too.
  s.hostKind = present == 0                                          ? HostKind::kNone
               : present == 1 && has(HostKind::kVisitors)            ? HostKind::kVisitors
               : present == 1 && has(HostKind::kNetworks)            ? HostKind::kNetworks
               : !has(HostKind::kVisitors) && !has(HostKind::kHosts) ? HostKind::kAddresses
                                                                     : HostKind::kHosts;
  s.topHosts = Top(hosts);
  s.crawlerNames = crawlers.size();
  s.topCrawlers = Top(crawlers);
  return s;
}

}  // namespace report
