// The floor of a request: the system calls that one request makes, in its
// order and on its files, from a C program that does nothing else (no
// parsing, no formatting, no C++ run time). What the counter costs beyond
// this is its own work; what this costs beyond bench/floor.c is the work
// that the files of a request ask of the kernel.
//
//   syscall_floor DATA_FILE REGISTRY OUTPUT_FILE LOG TEMPLATE
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[16384];

// Open, size, read whole, close: the data file, the registry, the zone file.
static void ReadWhole(const char* path) {
  int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    size_t n = (size_t)st.st_size < sizeof buffer ? (size_t)st.st_size : sizeof buffer;
    if (read(fd, buffer, n) < 0) return;
  }
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  signal(SIGXFSZ, SIG_IGN);
  ReadWhole(argv[1]);
  ReadWhole(argv[2]);

  int out = open(argv[3], O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
  if (out < 0) return 1;
  flock(out, LOCK_EX | LOCK_NB);
  static const char header[] = "Content-Type: text/html\n\n";
  if (write(out, header, sizeof header - 1) < 0) return 1;

  struct stat st;
  stat(argv[4], &st);
  int zone = open("/etc/localtime", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (zone >= 0) {
    if (read(zone, buffer, 4096) < 0) return 1;
    close(zone);
  }
  int log = open(argv[4], O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (log < 0) return 1;
  flock(log, LOCK_EX | LOCK_NB);
  fstat(log, &st);
  off_t tail = st.st_size > 4096 ? st.st_size - 4096 : 0;
  lseek(log, tail, SEEK_SET);
  if (read(log, buffer, 4096) < 0) return 1;
  static const char record[] = "1001 client-23.example.net 12/22/26 08:31:36\r\n";
  if (write(log, record, sizeof record - 1) < 0) return 1;
  close(log);

  int page = open(argv[5], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (page < 0) return 1;
  flock(page, LOCK_SH | LOCK_NB);
  fstat(page, &st);
  size_t length = (size_t)st.st_size < sizeof buffer ? (size_t)st.st_size : sizeof buffer;
  ssize_t n = read(page, buffer, length);
  close(page);
  stat(argv[5], &st);
  // The page in the counter's five pieces: before "^", the time, up to
  // "~~~~~", the counter's texts, the rest.
  if (n < 200) return 1;
  size_t cut[6] = {0, (size_t)n - 100, (size_t)n - 83, (size_t)n - 58, (size_t)n - 22, (size_t)n};
  for (int i = 0; i < 5; ++i) {
    if (write(out, buffer + cut[i], cut[i + 1] - cut[i]) < 0) return 1;
  }
  close(out);
  return 0;
}
