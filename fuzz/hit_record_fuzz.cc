// Any bytes as a line of a hit log: the fields stay inside the bytes given,
// the short way for a line as written agrees with the general rules, a line
// taken for a record holds a sound date and time, and writing that record
// again gives a line that reads back as the same hit.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "hitlog/hit_record.h"

namespace {

bool Inside(std::string_view field, const char* bytes, std::size_t size) {
  return field.empty() || (field.data() >= bytes && field.data() + field.size() <= bytes + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // A copy of exactly the bytes given, so that a look past them is caught.
  const auto line = std::make_unique<char[]>(size > 0 ? size : 1);
  if (size > 0) std::memcpy(line.get(), data, size);
  const char* bytes = line.get();

  const RecordFields f = ReadRecordFields(bytes, size);
  FUZZ_CHECK(f.fields >= 0 && f.fields <= 4 && f.end <= size);
  FUZZ_CHECK(Inside(f.host, bytes, size) && Inside(f.date, bytes, size) && Inside(f.time, bytes, size));
  FUZZ_CHECK(f.date.size() <= 8 && f.time.size() <= 8);

  HitRecord written;
  if (ReadRecordAsWritten(bytes, size, written)) {
    FUZZ_CHECK(std::memchr(bytes, '\r', size) == nullptr && std::memchr(bytes, '\n', size) == nullptr &&
               std::memchr(bytes, '\0', size) == nullptr);
  }
  HitRecord r, general;
  const bool taken = ReadHitRecord(bytes, size, r);
  FUZZ_CHECK(taken == ReadHitRecordByFields(bytes, size, general));
  if (!taken) return 0;
  FUZZ_CHECK(general.count == r.count && general.host == r.host && general.year == r.year && general.month == r.month &&
             general.day == r.day && general.hour == r.hour && general.minute == r.minute &&
             general.second == r.second);
  FUZZ_CHECK(f.fields >= 3);
  FUZZ_CHECK(Inside(r.host, bytes, size));
  FUZZ_CHECK(r.year >= 1970 && r.year <= 2069 && r.month >= 1 && r.month <= 12 && r.day >= 1 && r.day <= 31);
  FUZZ_CHECK(r.hour <= 23 && r.minute <= 59 && r.second <= 60);

  const std::string host(r.host);
  const platform::LocalTime when{r.year, r.month, r.day, r.hour, r.minute, r.second};
  // Room for any host: the request's own buffer would cut a long one.
  std::string out(host.size() + 64, '\0');
  const unsigned n = FormatHitRecord(out.data(), out.size(), r.count, host.c_str(), when, false);
  HitRecord again;
  FUZZ_CHECK(ReadHitRecord(out.data(), n, again));
  FUZZ_CHECK(again.count == r.count && again.host == r.host && again.year == r.year && again.month == r.month &&
             again.day == r.day && again.hour == r.hour && again.minute == r.minute && again.second == r.second);
  return 0;
}
