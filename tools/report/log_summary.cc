#include "tools/report/log_summary.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "hitlog/hit_record.h"
#include "tools/report/log_input.h"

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

// A log's first and last record, found before the logs are put in order.
struct Ends {
  bool any = false;
  std::string_view first, last;  // their text, without the line end
  const char* firstStart = nullptr;
  const char* firstNext = nullptr;
  std::uint64_t firstLine = 0;  // lines before it
  HitRecord firstRecord;
};

Ends FindEnds(const char* data, std::size_t size) {
  Ends ends;
  std::uint64_t line = 0;
  ForEachLine(data, data + size, [&](const char* text, std::size_t n, const char* next) {
    if (ReadHitRecord(text, n, ends.firstRecord)) {
      ends.any = true;
      ends.first = std::string_view(text, n);
      ends.firstStart = text;
      ends.firstNext = next;
      ends.firstLine = line;
      return false;
    }
    ++line;
    return true;
  });
  if (!ends.any) return ends;
  // The last record, from the end backwards, line by line.
  std::size_t end = size;
  while (end > 0) {
    std::size_t le = end;
    if (data[le - 1] == '\n') {
      --le;
      if (le > 0 && data[le - 1] == '\r') --le;
    } else if (data[le - 1] == '\r') {
      --le;
    }
    std::size_t ls = le;
    while (ls > 0 && data[ls - 1] != '\n' && data[ls - 1] != '\r') --ls;
    HitRecord r;
    if (ReadHitRecord(data + ls, le - ls, r)) {
      ends.last = std::string_view(data + ls, le - ls);
      break;
    }
    end = ls;
  }
  return ends;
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

// One piece of a log, read by one thread; what depends on order is kept
// apart so that the pieces can be joined in the order of the file.
struct Piece {
  std::size_t log = 0;
  const char* begin = nullptr;
  const char* end = nullptr;
  std::uint64_t skippedBefore = 0;  // lines left out just before the piece

  std::uint64_t lines = 0;
  std::uint64_t records = 0;
  bool any = false;
  std::int32_t firstCount = 0, lastCount = 0;
  std::uint64_t firstLine = 0;  // of the first record, in the piece
  Stamp firstStamp, lastStamp;
  struct Step {
    std::uint64_t line;
    std::int32_t count, previous;
  };
  std::vector<Step> breaks;  // the first kMaxBreaks
  std::uint64_t breakCount = 0;
  std::uint64_t bad = 0;
  std::vector<std::uint64_t> badLines;  // the first kMaxBadExamples
};

void ReadPiece(Piece& piece, Tally& tally, std::atomic<std::uint64_t>* progress) {
  std::uint64_t line = 0;
  int lastDay = -1;
  std::uint64_t* dayHits = nullptr;
  const char* reported = piece.begin;
  auto take = [&](const HitRecord& r, const char* next) {
    if (!piece.any) {
      piece.any = true;
      piece.firstCount = r.count;
      piece.firstLine = line;
      piece.firstStamp = StampOf(r);
    } else if (!Follows(r.count, piece.lastCount)) {
      if (piece.breaks.size() < kMaxBreaks) piece.breaks.push_back({line, r.count, piece.lastCount});
      ++piece.breakCount;
    }
    piece.lastCount = r.count;
    piece.lastStamp = StampOf(r);
    ++piece.records;

    const int day = DayKey(r);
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
    ++line;
    if (progress && (line & 0xFFFF) == 0) {
      progress->fetch_add(static_cast<std::uint64_t>(next - reported), std::memory_order_relaxed);
      reported = next;
    }
  };
  ForEachLine(
      piece.begin, piece.end,
      [&](const char* text, std::size_t n, const char* next) {
        HitRecord r;
        if (ReadHitRecord(text, n, r)) {
          take(r, next);
        } else {
          if (piece.badLines.size() < kMaxBadExamples) piece.badLines.push_back(line);
          ++piece.bad;
          ++line;
        }
        return true;
      },
      [&](const char* text, std::size_t n, const char* next) {
        HitRecord r;
        if (!ReadRecordAsWritten(text, n, r)) return false;
        take(r, next);
        return true;
      });
  piece.lines = line;
  if (progress) progress->fetch_add(static_cast<std::uint64_t>(piece.end - reported), std::memory_order_relaxed);
}

// Cuts [b, e) into pieces of about `target` bytes, each ending just after an LF.
void Cut(std::size_t log, const char* b, const char* e, std::size_t target, std::uint64_t skippedBefore,
         std::vector<Piece>& pieces) {
  const char* p = b;
  bool first = true;
  while (p < e) {
    const char* stop = e;
    if (static_cast<std::size_t>(e - p) > target + target / 2) {
      const char* lf =
          static_cast<const char*>(std::memchr(p + target, '\n', static_cast<std::size_t>(e - p - target)));
      if (lf) stop = lf + 1;
    }
    Piece piece;
    piece.log = log;
    piece.begin = p;
    piece.end = stop;
    piece.skippedBefore = first ? skippedBefore : 0;
    pieces.push_back(std::move(piece));
    first = false;
    p = stop;
  }
  if (first && skippedBefore > 0) {
    Piece piece;  // nothing left after the skipped line; keep the count of lines right
    piece.log = log;
    piece.begin = piece.end = e;
    piece.skippedBefore = skippedBefore;
    pieces.push_back(std::move(piece));
  }
}

}  // namespace

Summary Summarize(const std::vector<NamedLog>& logs, unsigned threads, std::atomic<std::uint64_t>* progress) {
  Summary summary;
  if (threads == 0) threads = 1;

  std::vector<Ends> ends(logs.size());
  std::vector<std::size_t> order(logs.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    ends[i] = FindEnds(logs[i].bytes->data(), logs[i].bytes->size());
    order[i] = i;
    total += logs[i].bytes->size();
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (ends[a].any != ends[b].any) return ends[a].any;
    if (!ends[a].any) return false;
    const std::int64_t ka = StampOf(ends[a].firstRecord).Key(), kb = StampOf(ends[b].firstRecord).Key();
    if (ka != kb) return ka < kb;
    return ends[a].firstRecord.count < ends[b].firstRecord.count;
  });

  // Pieces of a size that gives every thread several, but not so small that
  // the joining costs more than the reading.
  const std::size_t target = std::max<std::size_t>(std::size_t(4) << 20, total / (threads * 4) + 1);
  std::vector<Piece> pieces;
  std::string_view previousLast;
  bool havePrevious = false;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    const char* data = logs[i].bytes->data();
    const char* end = data + logs[i].bytes->size();
    LogFile file;
    file.file = logs[i].file;
    if (havePrevious && ends[i].any && ends[i].first == previousLast) {
      // The rotation's copy of the record it carried over into this log.
      file.carriedOver = true;
      Cut(k, data, ends[i].firstStart, target, 0, pieces);
      Cut(k, ends[i].firstNext, end, target, 1, pieces);
    } else {
      Cut(k, data, end, target, 0, pieces);
    }
    if (ends[i].any) {
      previousLast = ends[i].last;
      havePrevious = true;
    }
    summary.logs.push_back(std::move(file));
  }

  std::vector<Tally> tallies(std::min<std::size_t>(threads, std::max<std::size_t>(pieces.size(), 1)));
  std::atomic<std::size_t> next{0};
  auto work = [&](Tally& tally) {
    for (std::size_t p; (p = next.fetch_add(1)) < pieces.size();) ReadPiece(pieces[p], tally, progress);
  };
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < tallies.size(); ++t) workers.emplace_back(work, std::ref(tallies[t]));
  work(tallies[0]);
  for (std::thread& w : workers) w.join();

  // What depends on order, piece after piece.
  std::uint64_t line = 0;
  std::size_t log = static_cast<std::size_t>(-1);
  bool any = false;
  std::int32_t previous = 0;
  for (const Piece& piece : pieces) {
    if (piece.log != log) {
      log = piece.log;
      line = 0;
    }
    line += piece.skippedBefore;
    const std::string& name = summary.logs[log].file;
    summary.logs[log].records += piece.records;
    if (piece.any) {
      if (!any) {
        summary.first = piece.firstStamp;
        any = true;
      } else if (!Follows(piece.firstCount, previous)) {
        if (summary.breaks.size() < kMaxBreaks)
          summary.breaks.push_back({name, line + piece.firstLine + 1, piece.firstCount, previous});
        ++summary.breakCount;
      }
      for (const Piece::Step& s : piece.breaks) {
        if (summary.breaks.size() < kMaxBreaks)
          summary.breaks.push_back({name, line + s.line + 1, s.count, s.previous});
      }
      summary.breakCount += piece.breakCount;
      previous = piece.lastCount;
      summary.last = piece.lastStamp;
    }
    for (std::uint64_t b : piece.badLines) {
      if (summary.badExamples.size() < kMaxBadExamples) summary.badExamples.push_back({name, line + b + 1});
    }
    summary.badLines += piece.bad;
    summary.hits += piece.records;
    line += piece.lines;
  }
  summary.anyHit = any;

  // What doesn't: the threads' tallies joined. The days are few (one a
  // date), the host-days many, so a day is found by its place in a sorted
  // list and each host's days are gathered, sorted and counted on the
  // threads again.
  std::vector<int> dayKeys;
  for (const Tally& t : tallies)
    for (const auto& entry : t.dayHits) dayKeys.push_back(entry.first);
  std::sort(dayKeys.begin(), dayKeys.end());
  dayKeys.erase(std::unique(dayKeys.begin(), dayKeys.end()), dayKeys.end());
  const auto dayIndex = [&](int day) {
    return static_cast<std::size_t>(std::lower_bound(dayKeys.begin(), dayKeys.end(), day) - dayKeys.begin());
  };
  std::vector<DayHits> days(dayKeys.size());
  HostMap& hosts = tallies[0].hosts;
  for (std::size_t t = 0; t < tallies.size(); ++t) {
    for (std::size_t h = 0; h < 24; ++h) summary.hours[h] += tallies[t].hours[h];
    for (const auto& [day, hits] : tallies[t].dayHits) days[dayIndex(day)].hits += hits;
    if (t == 0) continue;
    for (auto& [name, acc] : tallies[t].hosts) hosts[name].hits += acc.hits;
  }
  std::vector<std::vector<std::uint64_t>> dayHosts(tallies.size(), std::vector<std::uint64_t>(dayKeys.size()));
  const std::size_t hostCount = hosts.size();
  auto countDays = [&](std::size_t part) {
    std::vector<int> seen;
    for (auto it = hosts.begin() + static_cast<std::ptrdiff_t>(hostCount * part / tallies.size()),
              stop = hosts.begin() + static_cast<std::ptrdiff_t>(hostCount * (part + 1) / tallies.size());
         it != stop; ++it) {
      seen.assign(it->second.days.begin(), it->second.days.end());
      for (std::size_t t = 1; t < tallies.size(); ++t) {
        if (const HostAcc* other = tallies[t].hosts.Find(it->first))
          seen.insert(seen.end(), other->days.begin(), other->days.end());
      }
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      for (int day : seen) ++dayHosts[part][dayIndex(day)];
    }
  };
  workers.clear();
  for (std::size_t part = 1; part < tallies.size(); ++part) workers.emplace_back(countDays, part);
  countDays(0);
  for (std::thread& w : workers) w.join();
  for (const std::vector<std::uint64_t>& counts : dayHosts)
    for (std::size_t d = 0; d < counts.size(); ++d) days[d].hosts += counts[d];

  std::vector<std::pair<std::string_view, std::uint64_t>> ranked;
  ranked.reserve(hosts.size());
  for (auto& [name, acc] : hosts) ranked.emplace_back(name, acc.hits);
  summary.hosts = hosts.size();
  const std::size_t top = std::min(kTopHosts, ranked.size());
  std::partial_sort(
      ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(top), ranked.end(),
      [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  for (std::size_t i = 0; i < top; ++i) summary.topHosts.push_back({std::string(ranked[i].first), ranked[i].second});
  for (std::size_t d = 0; d < days.size(); ++d) {
    days[d].year = dayKeys[d] / 10000;
    days[d].month = dayKeys[d] / 100 % 100;
    days[d].day = dayKeys[d] % 100;
  }
  summary.days = std::move(days);
  return summary;
}

}  // namespace report
