// relaunch: the process is replaced (same process id) and the new program sees the arguments it was given.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/posix/relaunch.hpp"
#include "update_test_tools.hpp"

namespace velmora::test {
namespace {

using platform::posix::relaunch;

struct RelaunchCase {
  const char* name;
  std::vector<std::string> args_after_program;
};

class Relaunch : public ::testing::TestWithParam<RelaunchCase> {};

TEST_P(Relaunch, ReplacesTheProcessWithTheSameArguments) {
  TempDir dir;
  const auto probe = dir.path() / "probe";
  const auto out = dir.path() / "out";
  // The probe writes its process id, then each argument on a line of its own.
  write_file(probe, "#!/bin/sh\n{ echo $$; printf '%s\\n' \"$@\"; } > " + shell_quote(out.string()) + "\n", 0755);
  std::vector<std::string> args{probe.string()};
  for (const auto& arg : GetParam().args_after_program) args.push_back(arg);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) relaunch(probe, args);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string expected = std::to_string(child) + "\n";
  for (const auto& arg : GetParam().args_after_program) expected += arg + "\n";
  if (GetParam().args_after_program.empty()) expected += "\n";  // printf prints one empty line for no argument
  EXPECT_EQ(read_file(out), expected);
}

INSTANTIATE_TEST_SUITE_P(Arguments, Relaunch,
                         ::testing::Values(RelaunchCase{"none", {}}, RelaunchCase{"hidden_start", {"--gizli"}},
                                           RelaunchCase{"spaces_and_empty",
                                                        {"velmoracampus-desktop://open/a b", "", "--gizli"}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RelaunchFailure, EndsTheProcessWithStatusOne) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) relaunch("/nonexistent/velmora-deveri", {"/nonexistent/velmora-deveri"});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
}  // namespace velmora::test
