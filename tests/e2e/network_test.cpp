// A network of KVNnetworker processes on a ring with chords, sharing one room: after the nodes
// have called their neighbours, every node's room holds every message exactly once.
// The short form runs two rounds on six nodes; `make soak` runs the long form (KVN_SOAK=1): eight
// nodes, several rounds with new messages and random call directions, then two quiet rounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "e2e/network.h"

namespace kvn::e2e {
namespace {

using test::joined_lines;

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

int vortex_lines(const Network& net) {
  int n = 0;
  for (int i = 0; i < net.size(); ++i) {
    for (const auto& l : starting(netlog(net.node(i).dir), "40:")) {
      n += l.find(" vortex msgs in ") != std::string::npos;
    }
  }
  return n;
}

void expect_calls_ok(const std::vector<CallResult>& results) {
  for (const auto& r : results) EXPECT_TRUE(r.ok) << r.problem;
}

TEST(Network, SixNodesOnARingWithChordsEachEndWithEveryMessageOnce) {
  test::ScratchDir dir;
  Network net(dir.path(), 6);
  auto matchings = Network::ring_with_chords(6);
  net.link_all(matchings);
  for (int i = 0; i < net.size(); ++i) {
    net.post(i, "Author" + std::to_string(i), "First words from node " + std::to_string(i) + ".");
    net.post(i, "Author" + std::to_string(i), "Second words from node " + std::to_string(i) + ".");
  }
  expect_calls_ok(net.round(matchings));
  std::vector<std::string> problems = net.all_problems();
  EXPECT_TRUE(problems.empty()) << joined_lines(problems);
  // Copies that came round the cycles were recognised and dropped.
  EXPECT_GT(vortex_lines(net), 0);

  // A message posted once the others have spread goes round as well, and nothing comes twice.
  net.post(3, "Late", "Posted after the first round.");
  expect_calls_ok(net.round(matchings));
  problems = net.all_problems();
  EXPECT_TRUE(problems.empty()) << "second round\n" << joined_lines(problems);
}

TEST(NetworkSoak, EightNodesManyRoundsThenQuietRounds) {
  if (!std::getenv("KVN_SOAK")) GTEST_SKIP() << "the long form runs under make soak (KVN_SOAK=1)";
  int nodes = env_number("KVN_SOAK_NODES", 8);
  int rounds = env_number("KVN_SOAK_ROUNDS", 8);
  unsigned seed = static_cast<unsigned>(env_number("KVN_SOAK_SEED", 12));
  std::printf("soak: %d nodes, %d rounds, seed %u\n", nodes, rounds, seed);
  std::mt19937 random(seed);
  test::ScratchDir dir;
  Network net(dir.path(), nodes);
  auto matchings = Network::ring_with_chords(nodes);
  net.link_all(matchings);
  int posts = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < nodes; ++k) {
      int i = static_cast<int>(random() % static_cast<unsigned>(nodes));
      net.post(i, "Author" + std::to_string(i),
               "Round " + std::to_string(round) + ", message " + std::to_string(++posts) + ".");
    }
    auto order = matchings;
    std::shuffle(order.begin(), order.end(), random);
    for (auto& m : order) {
      for (auto& e : m) {
        if (random() % 2) std::swap(e.first, e.second);
      }
    }
    expect_calls_ok(net.round(order));
    // One round of the three matchings, in any order, reaches every node of eight.
    std::vector<std::string> problems = net.all_problems();
    EXPECT_TRUE(problems.empty()) << "round " << round << "\n" << joined_lines(problems);
  }
  // A node cannot know which of the messages it got late in the last round its neighbours already
  // have: the next round offers them once more and the duplicate tables drop them. After that
  // every mark stands at the newest message, and a round sends nothing at all.
  expect_calls_ok(net.round(matchings));
  std::vector<std::string> problems = net.all_problems();
  EXPECT_TRUE(problems.empty()) << "first quiet round\n" << joined_lines(problems);
  std::vector<int> sends_before;
  for (int i = 0; i < nodes; ++i) sends_before.push_back(count_of(netlog(net.node(i).dir), "50:"));
  expect_calls_ok(net.round(matchings));
  for (int i = 0; i < nodes; ++i) {
    EXPECT_EQ(count_of(netlog(net.node(i).dir), "50:"), sends_before[static_cast<size_t>(i)])
        << net.node(i).name << " sent room messages in the second quiet round";
  }
  problems = net.all_problems();
  EXPECT_TRUE(problems.empty()) << joined_lines(problems);
}

}  // namespace
}  // namespace kvn::e2e
