// A small HTTP load client for the loopback interface only: CLIENTS
// threads, each sending one GET per connection (HTTP/1.0, as a CGI request
// costs a process anyway), until REQUESTS have been sent in all or SECONDS
// have passed, whichever comes first.
//
//   load PORT PATH CLIENTS REQUESTS SECONDS
//
// Prints: clients, responses with status 200, failures, seconds, responses
// per second, and the size of the last response in bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Shared {
  sockaddr_in address{};
  std::string request;
  long limit = 0;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<long> issued{0};
  std::atomic<long> ok{0};
  std::atomic<long> failed{0};
  std::atomic<long> lastSize{0};
};

// One request on its own connection; true for a complete 200 response.
bool OneRequest(Shared& s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool good = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&s.address), sizeof s.address) == 0 &&
      ::send(fd, s.request.data(), s.request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.request.size())) {
    char buf[65536];
    char head[16] = {};
    std::size_t headLength = 0;
    long total = 0;
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      for (ssize_t i = 0; i < n && headLength < sizeof head - 1; ++i) head[headLength++] = buf[i];
      total += n;
    }
    good = n == 0 && (std::strncmp(head, "HTTP/1.0 200", 12) == 0 || std::strncmp(head, "HTTP/1.1 200", 12) == 0);
    if (good) s.lastSize = total;
  }
  ::close(fd);
  return good;
}

void Client(Shared& s) {
  while (s.issued.fetch_add(1) < s.limit && std::chrono::steady_clock::now() < s.deadline) {
    if (OneRequest(s))
      ++s.ok;
    else
      ++s.failed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: load PORT PATH CLIENTS REQUESTS SECONDS\n");
    return 2;
  }
  Shared s;
  s.address.sin_family = AF_INET;
  s.address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  s.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.request = std::string("GET ") + argv[2] + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: lumeno-bench\r\n\r\n";
  const int clients = std::atoi(argv[3]);
  s.limit = std::atol(argv[4]);
  const double seconds = std::atof(argv[5]);
  if (clients < 1 || s.limit < 1 || seconds <= 0) {
    std::fprintf(stderr, "load: bad arguments\n");
    return 2;
  }

  const auto start = std::chrono::steady_clock::now();
  s.deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(Client, std::ref(s));
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("%d\t%ld\t%ld\t%.2f\t%.0f\t%ld\n", clients, s.ok.load(), s.failed.load(), elapsed,
              static_cast<double>(s.ok.load()) / elapsed, s.lastSize.load());
  return s.failed.load() == 0 ? 0 : 1;
}
