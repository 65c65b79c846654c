// SPDX-License-Identifier: Apache-2.0
#include "common/config/config.h"

#include <gtest/gtest.h>

#include <vector>

namespace common::config {
namespace {

// Builds the nodes that the tests link into chains, to check whether LogEnable() answers from a
// node's own value or from an ancestor's. Only the address of the parent is kept, so a parent must
// outlive every node made from it; the tests hold parents in named locals or in a vector that does
// not reallocate.
Config Node(std::string level, const Config* parent, int32_t logEnable,
            std::optional<std::set<std::string>> set = std::nullopt) {
  Config c;
  c.level = std::move(level);
  c.parent = parent;
  c.logEnable = logEnable;
  c.dbConfigSet = std::move(set);
  return c;
}

TEST(ConfigTest, NodeWithoutParentAnswersFromItsOwnValue) {
  EXPECT_TRUE(Node("global", nullptr, 1).LogEnable());
  EXPECT_FALSE(Node("global", nullptr, 0).LogEnable());
  // 2 and -1 pin the comparison with exactly 1: a plain nonzero test would report both as on.
  EXPECT_FALSE(Node("global", nullptr, 2).LogEnable());
  EXPECT_FALSE(Node("global", nullptr, -1).LogEnable());
  // A session node without a parent cannot inherit.
  EXPECT_FALSE(Node("session", nullptr, 0).LogEnable());
  EXPECT_TRUE(Node("session", nullptr, 1).LogEnable());
}

TEST(ConfigTest, SessionNodeTakesItsParentsAnswer) {
  const Config on = Node("global", nullptr, 1);
  const Config off = Node("global", nullptr, 0);
  // Own value and parent's value are opposites here, so the result shows which node answered.
  EXPECT_TRUE(Node("session", &on, 0).LogEnable());
  EXPECT_FALSE(Node("session", &off, 1).LogEnable());
  // Even an explicit key does not stop a session node from inheriting.
  EXPECT_FALSE(Node("session", &off, 1, std::set<std::string>{"mirzel.log.enable"}).LogEnable());
}

TEST(ConfigTest, DatabaseNodeInheritsUnlessTheKeyWasSetThere) {
  const Config on = Node("global", nullptr, 1);
  const Config off = Node("global", nullptr, 0);
  // In each row `own` and the parent's value differ, so `want` equals the value of the node that
  // must answer. An empty set has to behave like an absent one.
  struct Case {
    const Config* parent;
    int32_t own;
    std::optional<std::set<std::string>> set;
    bool want;
  } cases[] = {
      {&on, 0, std::nullopt, true},
      {&off, 1, std::nullopt, false},
      {&on, 0, std::set<std::string>{}, true},
      {&on, 0, std::set<std::string>{"other.key"}, true},
      {&on, 0, std::set<std::string>{"mirzel.log.enable"}, false},
      {&off, 1, std::set<std::string>{"mirzel.log.enable", "x"}, true},
      // Keys are compared exactly.
      {&off, 1, std::set<std::string>{"Mirzel.Log.Enable"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Node("database", c.parent, c.own, c.set).LogEnable(), c.want)
        << "own=" << c.own << " parent=" << c.parent->logEnable;
  }
}

TEST(ConfigTest, ScopeNamesAreCaseSensitive) {
  const Config off = Node("global", nullptr, 0);
  // Matches neither inheriting scope, so the node's own 1 wins over the parent's 0.
  EXPECT_TRUE(Node("Session", &off, 1).LogEnable());
  EXPECT_TRUE(Node("DATABASE", &off, 1).LogEnable());
  EXPECT_FALSE(Node("session ", &off, 0).LogEnable());
}

TEST(ConfigTest, ChainIsFollowedToAnyDepth) {
  // root (on) <- database (no key) <- session <- ... 100000 sessions.
  std::vector<Config> chain;
  // Room for 1 global, 1 database and 100000 session nodes. Growth beyond the reserved capacity
  // would move the elements and leave every stored parent pointer dangling.
  chain.reserve(100002);
  chain.push_back(Node("global", nullptr, 1));
  chain.push_back(Node("database", &chain.back(), 0));
  for (int i = 0; i < 100000; ++i) chain.push_back(Node("session", &chain.back(), 0));
  EXPECT_TRUE(chain.back().LogEnable());
  // Nodes cache nothing, so a change at the root shows in the next call from the far end.
  chain[0].logEnable = 0;
  EXPECT_FALSE(chain.back().LogEnable());
  // A database node in the middle that sets the key stops the walk there.
  chain[1].dbConfigSet = std::set<std::string>{"mirzel.log.enable"};
  // The root is still off, so a true answer can only come from this node.
  chain[1].logEnable = 1;
  EXPECT_TRUE(chain.back().LogEnable());
}

}  // namespace
}  // namespace common::config
