#include "tests/e2e.h"

#include <stdexcept>

namespace e2e {
namespace {

// Placeholder until the Windows build can be run here.
class NoWine : public Runner {
 public:
  std::string Name() const override { return "wine"; }
  bool Available(std::string* why) override {
    *why = "the Windows build is not part of this tree yet";
    return false;
  }
  std::string ProgramPath(const std::string& p) const override { return p; }
  char Separator() const override { return '\\'; }
  void UseRegistry(const std::string&) override {}
  RunResult Run(const std::string&, const RunOptions&) override { throw std::logic_error("unavailable"); }
  std::unique_ptr<Holder> HoldOpen(const std::string&) override { throw std::logic_error("unavailable"); }
};

}  // namespace

Runner& WineRunner() {
  static NoWine runner;
  return runner;
}

}  // namespace e2e
