// The lists the host appends to while a networker sends them: what a settling leaves, and an
// append that meets a list removed or replaced while it waited for the lock.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "common/lists.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn {
namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(DropSent, LeavesWhatWasNotSent) {
  struct Case {
    const char* name;
    bool there;         // a list at the path when the send is settled
    std::string now;    // its bytes then
    std::string sent;   // what went out
    ListLeft left;
    bool kept;          // a list there afterwards
    std::string after;  // and its bytes
  };
  const Case cases[] = {
      {"just what went out", true, "AAAAAA", "AAAAAA", ListLeft::none, false, ""},
      {"an empty list sent empty", true, "", "", ListLeft::none, false, ""},
      {"grown by a record", true, "AAAAAABBBBBB", "AAAAAA", ListLeft::rest, true, "BBBBBB"},
      {"grown from empty", true, "BBBBBB", "", ListLeft::rest, true, "BBBBBB"},
      {"no longer what went out", true, "CCCCCC", "AAAAAA", ListLeft::all, true, "CCCCCC"},
      {"shorter than what went out", true, "AAA", "AAAAAA", ListLeft::all, true, "AAA"},
      {"gone already", false, "", "AAAAAA", ListLeft::none, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    std::string path = dir.file("5.ml");
    if (c.there) test::write_file(path, c.now);
    EXPECT_EQ(drop_sent(path, bytes(c.sent)), c.left);
    EXPECT_EQ(file_exists(path), c.kept);
    if (c.kept) {
      EXPECT_EQ(test::read_file(path), c.after);
    }
    EXPECT_FALSE(file_exists(path + ".new"));
  }
}

TEST(ReadList, IsTheListAsAppended) {
  test::ScratchDir dir;
  std::string path = dir.file("5.ml");
  std::vector<uint8_t> got;
  EXPECT_FALSE(read_list(path, got));
  ASSERT_EQ(append_to_list(path, "AAAAAA", 6), 0);
  ASSERT_EQ(append_to_list(path, "BBBBBB", 6), 0);
  ASSERT_TRUE(read_list(path, got));
  EXPECT_EQ(got, bytes("AAAAAABBBBBB"));
}

// A file list at the end of a call: what it kept, followed by what the host appended meanwhile.
TEST(RewriteList, KeepsWhatTheCallerKeepsAndWhatCameSince) {
  test::ScratchDir dir;
  std::string path = dir.file("5.rfl");
  auto keep_tail = [](const std::vector<uint8_t>& now) {
    std::vector<uint8_t> out = bytes("K");
    if (now.size() > 2) out.insert(out.end(), now.begin() + 2, now.end());
    return out;
  };
  test::write_file(path, "ABnew");
  EXPECT_TRUE(rewrite_list(path, keep_tail));
  EXPECT_EQ(test::read_file(path), "Knew");
  EXPECT_FALSE(rewrite_list(path, [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(); }));
  EXPECT_FALSE(file_exists(path));
  EXPECT_FALSE(rewrite_list(path, [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(); }));
  EXPECT_FALSE(file_exists(path));
}

// Open descriptors of this process on `path`.
int descriptors_on(const std::string& path) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  char target[PATH_MAX];
  while (dirent* e = readdir(d)) {
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    if (path == target) ++n;
  }
  closedir(d);
  return n;
}

// The networker settles the list (removes it, or replaces it by the records it did not send) while
// the host's append waits for the lock on the old file: the record lands in the list the path
// names afterwards, never in the removed or replaced file.
TEST(AppendToList, WaitingOnASettledListLandsInTheListThere) {
  struct Case {
    const char* name;
    std::string rest;  // what the settling leaves at the path ("" removes the list)
  };
  for (const Case& c : {Case{"removed", ""}, Case{"replaced by the rest", "BBBBBB"}}) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    std::string path = dir.file("5.ml");
    test::write_file(path, "AAAAAA" + c.rest);
    int held = open_with_retries(path, OpenMode::update);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(lock_whole_file(held, 0));
    int result = -1;
    std::thread host([&] { result = append_to_list(path, "CCCCCC", 6); });
    // Settle only once the host holds the old file open (it waits for the lock on it).
    for (int i = 0; i < 100000 && descriptors_on(path) < 2; ++i) std::this_thread::yield();
    EXPECT_EQ(descriptors_on(path), 2);
    if (c.rest.empty()) {
      remove_file(path);
    } else {
      ASSERT_EQ(replace_file(path, c.rest.data(), c.rest.size()), 0);
    }
    unlock_whole_file(held);
    close_file(held);
    host.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(test::read_file(path), c.rest + "CCCCCC");
  }
}

// A list taken to be sent: what the host appends meanwhile starts a new list, and what goes back
// unsent goes before it; with nothing appended it simply goes back.
TEST(TakeList, WhatGoesBackPrecedesWhatWasAppendedMeanwhile) {
  for (bool appended : {true, false}) {
    SCOPED_TRACE(appended ? "appended meanwhile" : "nothing appended");
    test::ScratchDir dir;
    std::string path = dir.file("001002.rml"), taken = dir.file(".kvn-send-001002.rml");
    test::write_file(path, "AAAAAA");
    ASSERT_TRUE(take_list(path, taken));
    EXPECT_FALSE(file_exists(path));
    if (appended) {
      ASSERT_EQ(append_to_list(path, "BBBBBB", 6), 0);
    }
    EXPECT_EQ(test::read_file(taken), "AAAAAA");
    ASSERT_TRUE(put_back_list(taken, path));
    EXPECT_FALSE(file_exists(taken));
    EXPECT_EQ(test::read_file(path), appended ? "AAAAAABBBBBB" : "AAAAAA");
  }
  test::ScratchDir dir;
  EXPECT_FALSE(take_list(dir.file("none.rml"), dir.file("taken.rml")));
}

}  // namespace
}  // namespace kvn
