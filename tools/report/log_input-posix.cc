#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/report/log_input.h"

namespace report {

namespace {

class MappedBytes : public LogBytes {
 public:
  MappedBytes(void* map, std::size_t size) : map_(map), size_(size) {}
  ~MappedBytes() override {
    if (map_ != nullptr) ::munmap(map_, size_);
  }
  const char* data() const override { return map_ ? static_cast<const char*>(map_) : ""; }
  std::size_t size() const override { return size_; }

 private:
  void* map_;
  std::size_t size_;
};

class OwnedBytes : public LogBytes {
 public:
  explicit OwnedBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  const char* data() const override { return bytes_.data(); }
  std::size_t size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
};

bool IsGzip(const char* data, std::size_t size) {
  return size >= 2 && static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b;
}

bool Inflate(const char* data, std::size_t size, std::string& out, std::string& error) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    error = "zlib can't start";
    return false;
  }
  out.resize(size < (std::size_t(1) << 26) ? size * 4 + 4096 : size * 2);
  std::size_t done = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  std::size_t left = size;
  int rc = Z_OK;
  for (;;) {
    if (done == out.size()) out.resize(out.size() * 2);
    // zlib counts in 32 bits: hand it the input and the room in pieces.
    const std::size_t inPiece = left < (1u << 30) ? left : (1u << 30);
    const std::size_t room = out.size() - done < (1u << 30) ? out.size() - done : (1u << 30);
    z.avail_in = static_cast<uInt>(inPiece);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    left -= inPiece - z.avail_in;
    done += room - z.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow (logs joined with cat); padding of zeros may too.
      if (left == 0 || !IsGzip(reinterpret_cast<const char*>(z.next_in), left)) break;
      inflateReset(&z);
      continue;
    }
    if (rc == Z_BUF_ERROR && left == 0 && z.avail_out != 0) {
      error = "the gzip data ends before its end (a cut file?)";
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error = std::string("damaged gzip data: ") + (z.msg ? z.msg : "unknown zlib error");
      break;
    }
  }
  inflateEnd(&z);
  out.resize(done);
  return error.empty();
}

}  // namespace

std::unique_ptr<LogBytes> OpenLog(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<LogBytes> bytes;
  if (S_ISREG(st.st_mode)) {
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = nullptr;
    if (size > 0) {
      map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map == MAP_FAILED) {
        error = std::strerror(errno);
        ::close(fd);
        return nullptr;
      }
      ::madvise(map, size, MADV_SEQUENTIAL);
      ::madvise(map, size, MADV_WILLNEED);
    }
    bytes = std::make_unique<MappedBytes>(map, size);
  } else if (S_ISDIR(st.st_mode)) {
    error = "a directory, not a log";
  } else {
    // A pipe or a device: read it whole.
    std::string all;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    if (error.empty()) bytes = std::make_unique<OwnedBytes>(std::move(all));
  }
  ::close(fd);
  if (!bytes) return nullptr;
  if (IsGzip(bytes->data(), bytes->size())) {
    std::string inflated;
    if (!Inflate(bytes->data(), bytes->size(), inflated, error)) return nullptr;
    return std::make_unique<OwnedBytes>(std::move(inflated));
  }
  return bytes;
}

}  // namespace report
