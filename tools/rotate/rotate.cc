#include "tools/rotate/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <regex>

#include "hitlog/hit_log.h"
#include "hitlog/names.h"
#include "platform/clock.h"

namespace rotate {

const char kUsageText[] =
    "usage: lumeno-rotate [--keep N] [--compress] [--dry-run] DIRECTORY...\n"
    "Rotates the hit log access.dat of each counter directory: the log is copied to\n"
    "access.dat.YYYY-MM-DD (.1, .2 ... when taken) and cut down to its last record, while\n"
    "it is held as a request holds it, so that the count goes on. --compress gzips the\n"
    "copies; --keep N keeps the N newest of them and removes the rest; --dry-run tells\n"
    "what would be done and changes nothing. Exit code: 0, 1 bad usage, 2 a directory failed.\n";

namespace {

constexpr char kPartName[] = ".access.dat.rotating";  // hidden: no glob of the logs takes it
constexpr char kGzipPart[] = ".gz.part";

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Why(const CFileException& e) {
  switch (e.m_cause) {
    case CFileException::fileNotFound:
      return "there is no hit log (nothing to rotate)";
    case CFileException::sharingViolation:
    case CFileException::lockViolation:
      return "another process held the hit log for longer than a request waits; try again";
    case CFileException::accessDenied:
      if (e.m_lOsError == EEXIST) return "the copy's name was taken meanwhile";
      break;
    case CFileException::diskFull:
      return "the disk is full";
    case CFileException::genericException:
      return std::string("an earlier rotation left ") + kPartName +
             " that matches the log in no known way; it is left for you to look at";
    default:
      break;
  }
  char text[256];
  if (e.m_lOsError > 0 && FormatOsError(e.m_lOsError, text, sizeof text)) return text;
  return "a file error";
}

// plain -> plain.gz through a hidden part: the part is flushed, then the
// plain copy removed, then the part named. A death between leaves the part
// alone, which FinishCompression names; never both logs under log names.
bool Compress(const std::string& plain, std::string& error) {
  const std::string dir = plain.substr(0, plain.rfind('/') + 1);
  const std::string base = plain.substr(dir.size());
  const std::string part = dir + "." + base + kGzipPart;
  const int in = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st;
  ::fstat(in, &st);
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0666);
  if (out < 0) {
    error = std::strerror(errno);
    ::close(in);
    return false;
  }
  ::fchmod(out, st.st_mode & 0666);
  gzFile gz = gzdopen(::dup(out), "wb9");
  bool ok = gz != nullptr;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = gzwrite(gz, buffer, static_cast<unsigned>(n)) == n;
  }
  if (gz != nullptr && gzclose(gz) != Z_OK) ok = false;
  if (ok && ::fsync(out) != 0) ok = false;
  ::close(out);
  ::close(in);
  if (!ok) {
    error = "can't write " + part;
    ::unlink(part.c_str());
    return false;
  }
  if (::unlink(plain.c_str()) != 0 || ::rename(part.c_str(), (plain + ".gz").c_str()) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

// A compression that died after it removed the plain copy: name its part.
// One that died before: throw the part away.
void FinishCompression(const std::string& dir, std::ostream& out) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::size_t suffix = sizeof kGzipPart - 1;
    if (name.size() <= suffix + 1 || name[0] != '.' || name.compare(name.size() - suffix, suffix, kGzipPart) != 0)
      continue;
    const std::string plain = dir + name.substr(1, name.size() - 1 - suffix);
    if (Exists(plain)) {
      ::unlink((dir + name).c_str());
    } else if (!Exists(plain + ".gz") && ::rename((dir + name).c_str(), (plain + ".gz").c_str()) == 0) {
      out << plain << ".gz: an interrupted compression finished\n";
    }
  }
}

// A rotated copy's name: access.dat.DATE, .N after it when the day had
// one already, .gz when compressed. number is 0 for the day's first.
struct Rotated {
  std::string name;
  std::string date;
  unsigned long number;
};

bool ReadRotatedName(const std::string& name, Rotated& out) {
  static const std::regex kRotated(R"(access\.dat\.(\d{4}-\d{2}-\d{2})(?:\.(\d+))?(?:\.gz)?)");
  std::smatch m;
  if (!std::regex_match(name, m, kRotated)) return false;
  unsigned long number = 0;
  if (m[2].matched) {
    // A number too big for the type is no copy of ours (std::stoul would throw).
    const char* const end = name.data() + m.position(2) + m.length(2);
    const std::from_chars_result r = std::from_chars(name.data() + m.position(2), end, number);
    if (r.ec != std::errc() || r.ptr != end) return false;
  }
  out = Rotated{name, m[1].str(), number};
  return true;
}

// Removes all but the newest `keep` rotated logs of dir.
// pending: the copy a dry run would have made, counted as made.
void Prune(const std::string& dir, unsigned long keep, bool dryRun, const std::string& pending, std::ostream& out) {
  std::vector<Rotated> found;
  std::error_code ec;
  auto take = [&](const std::string& name) {
    Rotated r;
    if (ReadRotatedName(name, r)) found.push_back(std::move(r));
  };
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec)) take(entry.path().filename().string());
  if (!pending.empty()) take(pending.substr(dir.size()));
  std::sort(found.begin(), found.end(), [](const Rotated& a, const Rotated& b) {
    return a.date != b.date ? a.date > b.date : a.number > b.number;
  });
  for (std::size_t i = keep; i < found.size(); ++i) {
    out << dir << found[i].name << (dryRun ? ": would be removed" : ": removed") << " (more than " << keep
        << " kept)\n";
    if (!dryRun) ::unlink((dir + found[i].name).c_str());
  }
}

std::string Shown(const std::string& line) {
  std::string s;
  for (unsigned char c : line) {
    if (c == '\r' || c == '\n') continue;
    if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

}  // namespace

std::string RotatedName(const std::string& dir, int year, int month, int day) {
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
  const std::string base = dir + kLogName + "." + date;
  // Above the highest number of the day, not in the first gap: a copy that
  // --keep removed leaves one, and the newest copy must sort as the newest.
  bool any = false;
  unsigned long highest = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    Rotated r;
    if (ReadRotatedName(entry.path().filename().string(), r) && r.date == date) {
      highest = std::max(highest, r.number);
      any = true;
    }
  }
  std::string name = any ? base + "." + std::to_string(highest + 1) : base;
  // A name taken in some other way (a directory, say) is passed over too.
  for (unsigned long n = highest + 2; Exists(name) || Exists(name + ".gz"); ++n)
    name = base + "." + std::to_string(n);
  return name;
}

int RunRotate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool compress = false, dryRun = false, options = true;
  unsigned long keep = 0;  // 0: keep them all
  std::vector<std::string> dirs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && a == "--compress") {
      compress = true;
    } else if (options && (a == "--dry-run" || a == "-n")) {
      dryRun = true;
    } else if (options && a == "--keep") {
      char* end = nullptr;
      const std::string v = i + 1 < args.size() ? args[++i] : "";
      keep = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || keep == 0 || v[0] == '-') {
        err << "lumeno-rotate: --keep takes a number of old logs, 1 or more\n" << kUsageText;
        return kUsage;
      }
    } else if (options && (a == "--help" || a == "-h")) {
      out << kUsageText;
      return kOk;
    } else if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      err << "lumeno-rotate: unknown option " << a << "\n" << kUsageText;
      return kUsage;
    } else {
      dirs.push_back(a);
    }
  }
  if (dirs.empty()) {
    err << "lumeno-rotate: no directory named\n" << kUsageText;
    return kUsage;
  }

  int code = kOk;
  for (std::string dir : dirs) {
    if (dir.back() != '/') dir += '/';
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      err << "lumeno-rotate: " << dir << ": not a directory\n";
      code = kFailed;
      continue;
    }
    // The web server's user can write in a counter directory, and could put
    // a link there in place of the log or the copy: root would then copy
    // and cut whatever file it names. As that user, the rotation can do no
    // more than the user could anyway.
    if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
      err << "lumeno-rotate: " << dir << ": another user than root owns or may write in it; run the rotation as "
          << "its owner (for example: sudo -u www-data lumeno-rotate ...), so that no link put there can turn it "
          << "onto another file\n";
      code = kFailed;
      continue;
    }
    const std::string log = dir + kLogName;
    const std::string part = dir + kPartName;
    if (!dryRun) FinishCompression(dir, out);
    const platform::LocalTime today = platform::ReadLocalClock();
    RotationResult r;
    try {
      r = RotateHitLog(
          log.c_str(), part.c_str(), [&] { return RotatedName(dir, today.year, today.month, today.day); }, dryRun);
    } catch (const CFileException& e) {
      if (e.m_cause == CFileException::fileNotFound) {
        out << log << ": " << Why(e) << "\n";
        continue;
      }
      err << "lumeno-rotate: " << log << ": " << Why(e) << "\n";
      code = kFailed;
      continue;
    }
    switch (r.step) {
      case RotationStep::kEmpty:
        out << log << ": empty, nothing to rotate\n";
        continue;
      case RotationStep::kOneLine:
        out << log << ": holds its last record only, nothing to rotate\n";
        continue;
      case RotationStep::kFinishedInterrupted:
        out << log << ": an interrupted rotation " << (dryRun ? "would be finished" : "finished") << ": " << r.copyPath
            << " (" << r.copied << " bytes)\n";
        break;
      case RotationStep::kRotated:
        out << log << (dryRun ? ": would be rotated to " : ": rotated to ") << r.copyPath << " (" << r.copied
            << " bytes); it goes on from \"" << Shown(r.carried) << "\"\n";
        break;
    }
    // The copy as readable as the log, no more.
    struct stat logStat;
    if (!dryRun && ::stat(log.c_str(), &logStat) == 0) ::chmod(r.copyPath.c_str(), logStat.st_mode & 0666);
    if (compress && !dryRun) {
      std::string error;
      if (Compress(r.copyPath, error)) {
        out << r.copyPath << ".gz: compressed\n";
      } else {
        err << "lumeno-rotate: " << r.copyPath << ": not compressed: " << error << "\n";
        code = kFailed;
      }
    }
    if (keep > 0) Prune(dir, keep, dryRun, dryRun ? r.copyPath : std::string(), out);
  }
  return code;
}

}  // namespace rotate
