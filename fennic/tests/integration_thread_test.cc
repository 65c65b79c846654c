// SPDX-License-Identifier: Apache-2.0
#include "fennic/tests/host_fixture.h"

namespace fennic::test {
namespace {

// Each test writes the service configuration before it starts the host, then judges the run by the
// exit code and shows the host's error output on failure.
class HostThreadTest : public HostTest {};

TEST_F(HostThreadTest, ThirtyTwoHostThreadsGetTheirOwnAnswers) {
  WriteServiceConf("/echo");
  const Run r = Host({"threads", "32", "20"});
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  EXPECT_EQ(r.proc.out, "ok\n");
  // One connection is enough to pass, since threads may share connections.
  EXPECT_GE(server_.Connections(), 1u);
}

TEST_F(HostThreadTest, GbkConversionsUnderThreads) {
  WriteServiceConf("/echo", "multi.charset=1\n");
  // ASCII requests pass the GBK conversions unchanged.
  const Run r = Host({"threads", "8", "20"});
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
}

}  // namespace
}  // namespace fennic::test
