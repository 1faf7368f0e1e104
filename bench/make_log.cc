// Writes a hit log of about SIZE bytes to standard output: counts rising by
// one, a few thousand hosts of uneven traffic, a year of dates, busier by
// day than by night. Usage: make_log SIZE
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const unsigned long long size = std::strtoull(argv[1], nullptr, 10);
  static char buffer[1 << 20];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const unsigned long long perDay = size / 34 / 365 + 1;
  unsigned long long written = 0, count = 0, rng = 88172645463325252ull;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int month = 1; month <= 12 && written < size; ++month) {
    for (int day = 1; day <= kDays[month - 1] && written < size; ++day) {
      for (unsigned long long i = 0; i < perDay && written < size; ++i) {
        rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
        const unsigned long long second = i * 86400 / perDay;
        // Most hits from a few hosts, the rest spread thin.
        const unsigned host = rng % 4 == 0 ? (rng >> 8) % 40 : (rng >> 8) % 6000;
        char line[96];
        const int n = std::snprintf(line, sizeof line, "%llu %u.%u.%u.%u %02d/%02d/26 %02llu:%02llu:%02llu\r\n",
                                    ++count, 192 + host % 7, 168 + host % 11, host / 256 % 256, host % 256, month, day,
                                    second / 3600, second / 60 % 60, second % 60);
        std::fwrite(line, 1, static_cast<std::size_t>(n), stdout);
        written += static_cast<unsigned long long>(n);
      }
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
