// The calling side's check file: each record a rejection notice for the local author.
#include "common/host.h"
#include "mail_fixture.h"

namespace kvn::test {
namespace {

// Runs read_check_file on hand-built bytes and judges it by the notices it leaves in a user's
// mailbox. Each test joins records made by record(), and notices_after() writes them to path(),
// has them read and returns the whole mailbox, so mail from earlier calls in the same test is
// still in it.
struct CheckFileTest : MailTest {
  void SetUp() override {
    MailTest::SetUp();
    load_node(default_host(), the_call().node, 0);  // the notices name the node called: Bravo
  }
  std::string path() const { return received_check_path(default_host(), 0); }
  // Reads `bytes` as the check file received from Bravo; returns the notices in `user`'s mailbox.
  std::vector<StoredMail> notices_after(const std::string& bytes, int user) {
    // Written anew for each call, since reading removes the file.
    write_file(path(), bytes);
    read_check_file(default_host(), the_call().node.rec, path());
    return mailbox(user);
  }
};

// One record: the reason byte, then author, recipient and time written, each ended by a NUL. The
// NULs are appended as single characters because a C string would stop at the first one.
std::string record(int reason, const std::string& author, const std::string& to) {
  return std::string(1, static_cast<char>(reason)) + author + '\0' + to + '\0' +
         "24-Dec-126 9:15" + '\0';
}

TEST_F(CheckFileTest, EachReasonBecomesANoticeToTheAuthor) {
  // Reason 9 has no text of its own, so it shows the fallback that quotes the number; "ann" shows
  // that case does not matter in finding the author.
  auto box = notices_after(record(1, "Ann", "Zed") + record(3, "ann", "Full") +
                               record(9, "Ann", "Odd") + std::string(1, '\0'),
                           kAnn);
  ASSERT_EQ(box.size(), 3u);
  const char* endings[] = {"the user is unknown.", "the users mailbox is full.",
                           "of strangeness (9)."};
  const char* recipients[] = {"Zed", "Full", "Odd"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(box[i].text, std::string("Your message to ") + recipients[i] +
                               "@Bravo was rejected because " + endings[i]);
    EXPECT_EQ(box[i].author, "KVNe KVNnetworker");
    EXPECT_EQ(box[i].to, "Ann");  // the name as the user log holds it
    // The notice carries the day it was made, not the 24-Dec-126 of the record.
    EXPECT_EQ(box[i].date, today());
  }
  EXPECT_FALSE(file_exists(path()));
  EXPECT_EQ(netlog().back(), "39:");
}

TEST_F(CheckFileTest, FillerEmptyCheckAndUnknownAuthorsGiveNoNotice) {
  struct Case {
    const char* what;
    std::string bytes;
    size_t notices;
  };
  const Case cases[] = {
      {"only a 0", std::string(1, '\0'), 0},
      {"empty file", "", 0},
      {"0x1A before the records", std::string(40, '\x1a') + record(1, "Ann", "Zed") +
                                      std::string(3, '\x1a') + record(1, "Ann", "Yul") +
                                      std::string(1, '\0') + std::string(100, '\x1a'),
       2},
      {"reason 0 in the middle", record(1, "Ann", "Zed") + std::string(1, '\0') +
                                     record(1, "Ann", "Never"),
       1},
      {"author unknown or ambiguous", record(1, "Nobody", "x") + record(1, "Jo", "y"), 0},
      {"no NUL anywhere", std::string(5000, 'A'), 0},
      {"a record cut off", record(1, "Ann", "Zed") + std::string("\x01" "Ann\0Y", 6), 2},
  };
  // The mailbox keeps filling across the cases, so each is judged by its growth: the sizes run 0,
  // 0, 2, 3, 3, 3, 5.
  size_t seen = 0;
  for (const Case& c : cases) {
    auto box = notices_after(c.bytes, kAnn);
    EXPECT_EQ(box.size() - seen, c.notices) << c.what;
    seen = box.size();
    EXPECT_FALSE(file_exists(path())) << c.what;
  }
}

TEST_F(CheckFileTest, AuthorStoredAsSysopIsToldUnderTheSysopName) {
  // Changes only the loaded configuration; the user log record keeps the name Sysop.
  default_host().cfg.set_sysop("The Boss");
  auto box = notices_after(record(1, "SYSOP", "Zed") + std::string(1, '\0'), kSysop);
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].to, "The Boss");
}

TEST(RejectReasons, TextsOfTheReasonBytes) {
  EXPECT_EQ(reject_reason_text(1), "the user is unknown.");
  EXPECT_EQ(reject_reason_text(2), "of a bug!");
  EXPECT_EQ(reject_reason_text(3), "the users mailbox is full.");
  EXPECT_EQ(reject_reason_text(255), "of strangeness (255).");
}

}  // namespace
}  // namespace kvn::test
