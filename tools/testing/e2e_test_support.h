// The fixture of every end-to-end suite: one test run per build, skipped
// with its reason where that build can't be run here.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tools/testing/e2e.h"

namespace e2e {

class BuildTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    runner_ = &GetRunner(GetParam());
    std::string why;
    if (!runner_->Available(&why)) GTEST_SKIP() << why;
    site_ = std::make_unique<Site>(*runner_);
  }
  // The program reports nothing, whatever happened.
  static void ExpectQuiet(const RunResult& run) {
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  Runner* runner_ = nullptr;
  std::unique_ptr<Site> site_;
};

inline std::string BuildName(const testing::TestParamInfo<std::string>& param) { return param.param; }

}  // namespace e2e

#define LUMENO_FOR_EVERY_BUILD(Suite) \
  INSTANTIATE_TEST_SUITE_P(Builds, Suite, testing::ValuesIn(::e2e::RunnerNames()), ::e2e::BuildName)
