// The FastCGI record layer of lumeno-fcgi on hostile bytes: a connection's
// stream cut into records, fed in pieces whose sizes the input chooses, and
// every PARAMS or GET_VALUES content read as name-value pairs under a bound.
// What comes out must lie within what came in, and pairs written back must
// read as the same pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/fcgi/fcgi_record.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the stream arrives in.
  const std::size_t piece = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;

  fcgi::RecordReader reader;
  std::size_t fed = 0, given = 0;
  while (fed < length) {
    const std::size_t n = length - fed < piece ? length - fed : piece;
    reader.Feed(bytes + fed, n);
    fed += n;
    fcgi::Record record;
    fcgi::RecordReader::Status status;
    while ((status = reader.Next(record)) == fcgi::RecordReader::Status::kRecord) {
      Require(record.content.size() <= fcgi::kMaxContent);
      given += fcgi::kHeaderSize + record.content.size();
      Require(given <= fed);
      if (record.type == fcgi::kParams || record.type == fcgi::kGetValues) {
        fcgi::Pairs pairs;
        const fcgi::PairsStatus read = fcgi::ParsePairs(record.content, 16, pairs);
        Require(pairs.size() <= 16);
        std::size_t total = 0;
        for (const auto& [name, value] : pairs) total += name.size() + value.size();
        Require(total <= record.content.size());
        std::string again;
        for (const auto& [name, value] : pairs) fcgi::AppendPair(again, name, value);
        fcgi::Pairs back;
        Require(fcgi::ParsePairs(again, 16, back) == fcgi::PairsStatus::kOk && back == pairs);
        if (read == fcgi::PairsStatus::kOk) Require(again.size() <= record.content.size());
      }
      if (record.type == fcgi::kBeginRequest) {
        fcgi::BeginRequest begin;
        Require(fcgi::ParseBeginRequest(record.content, begin) == (record.content.size() == 8));
      }
    }
    if (status == fcgi::RecordReader::Status::kBad) break;
    Require(reader.Pending() <= fed - given + fcgi::kHeaderSize + 255);
  }
  return 0;
}
