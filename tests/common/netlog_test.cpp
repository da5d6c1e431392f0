/*
 * Logs events and posts notices, then checks the bytes in the log file, the console echo, the
 * posted notices and what a reporter was told. The file is a two-byte index followed by 69-byte
 * records used as a ring, and the index names the slot to be written next. One fixture gives the
 * default host a zeroed ring under a fixed clock; the second enlarges it and fills half before a
 * call begins. Stdout is captured around logging because events are also echoed there, and records
 * are read back from the file, not from the host.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/host.h"
#include "common/host_fixture.h"
#include "common/netlog.h"
#include "common/timekeeping.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn {
namespace {

// The scratch directory is a member, so it exists before SetUp creates the log and outlasts
// TearDown, which closes the log first.
class NetlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times are stored in units of three seconds, so second 7 reads back as 6; the echoed lines
    // below therefore say 9:05:06.
    fake_clock_enable({2026, 12, 23, 9, 5, 7, 0});
    test::reset_state(test::Layer::common);
    // The ring size has to agree with the file made next: 2 + 69 * 3 = 209 bytes, which is index 0
    // and three empty slots.
    default_host().netconfig.maxlogrec = 3;
    test::write_file("netlog.sys", std::string(2 + 69 * 3, '\0'));
    default_host().files.netlog = open_with_retries("netlog.sys", OpenMode::update);
  }
  void TearDown() override {
    close_file(default_host().files.netlog);
    fake_clock_disable();
  }
  std::string log() { return test::read_file("netlog.sys"); }
  test::ScratchDir dir;
};

// Events 1 to 3 fill slots 0 to 2. The fourth wraps to slot 0 over event 1, and the index moves on
// to 1, where the oldest record now lies.
TEST_F(NetlogTest, RingWrapsAfterMaxlogrec) {
  testing::internal::CaptureStdout();
  for (int i = 1; i <= 4; ++i) netlog_event(default_host(), kEvText, "event %d", i);
  testing::internal::GetCapturedStdout();
  std::string bytes = log();
  ASSERT_EQ(bytes.size(), 2u + 69 * 3);
  EXPECT_EQ(test::log_index(bytes), 1);
  EXPECT_EQ(test::log_slot(bytes, 0).text(), "event 4");
  EXPECT_EQ(test::log_slot(bytes, 1).text(), "event 2");
  EXPECT_EQ(test::log_slot(bytes, 2).text(), "event 3");
  NetLogRecord r = test::log_slot(bytes, 0);
  EXPECT_EQ(r.type(), 40);
  // Years count from 1900, so the clock's 2026 is 126.
  EXPECT_EQ(r.date(), day_number(126, 12, 23));
  EXPECT_EQ(r.time(), time_code(9, 5, 7));
}

TEST_F(NetlogTest, IndexBeyondTheRingRestartsAtSlotZero) {
  uint8_t ib[2];
  // Slot 7 would start at byte 2 + 69 * 7 = 485, past the end of the 209-byte file, so the index
  // must be checked before it becomes an offset.
  put16(ib, 7);
  write_exact_at(default_host().files.netlog, 0, ib, 2);
  testing::internal::CaptureStdout();
  netlog_event(default_host(), kEvNetStart);
  testing::internal::GetCapturedStdout();
  std::string bytes = log();
  EXPECT_EQ(bytes.size(), 2u + 69 * 3);  // nothing written past the ring
  EXPECT_EQ(test::log_slot(bytes, 0).type(), 1);
  EXPECT_EQ(test::log_index(bytes), 1);
}

// A setting error logged before "#maxlogrec" was read: the ring is the file's, not 512 slots.
TEST_F(NetlogTest, BeforeTheRingSizeIsReadTheFileGivesIt) {
  default_host().netconfig.maxlogrec = 0;
  uint8_t ib[2];
  // The index is changed in the file after SetUp opened it. The first event lands in slot 2 only
  // if logging reads it from there.
  put16(ib, 2);
  write_exact_at(default_host().files.netlog, 0, ib, 2);
  testing::internal::CaptureStdout();
  netlog_event(default_host(), as_notice(kEvText), "Invalid cmd");
  // The file's size gives (209 - 2) / 69 = 3 slots, so this event wraps from slot 2 to slot 0.
  // With 512 slots it would go to slot 3 and lengthen the file.
  netlog_event(default_host(), kEvNetExit);
  testing::internal::GetCapturedStdout();
  std::string bytes = log();
  EXPECT_EQ(bytes.size(), 2u + 69 * 3);
  EXPECT_EQ(test::log_slot(bytes, 2).type(), 40);
  EXPECT_EQ(test::log_slot(bytes, 0).type(), 32);
  EXPECT_EQ(test::log_index(bytes), 1);
}

// The text field has 64 bytes, so 63 characters and a NUL fit whole. With one character more, the
// stored text is cut to 62, not 63.
TEST_F(NetlogTest, TextLengthLimit) {
  testing::internal::CaptureStdout();
  netlog_event(default_host(), kEvText, "%s", std::string(63, 'a').c_str());
  netlog_event(default_host(), kEvText, "%s", std::string(64, 'b').c_str());
  testing::internal::GetCapturedStdout();
  std::string bytes = log();
  EXPECT_EQ(test::log_slot(bytes, 0).text(), std::string(63, 'a'));
  EXPECT_EQ(test::log_slot(bytes, 1).text(), std::string(62, 'b'));
}

TEST_F(NetlogTest, ConsoleEcho) {
  testing::internal::CaptureStdout();
  netlog_event(default_host(), kEvNetStart);
  // The echo shows 40 of the 50 characters. Marking the event as a notice changes neither its line
  // nor its stored type, which stays 38.
  netlog_event(default_host(), as_notice(kEvBadArgument), "%s", std::string(50, 'z').c_str());
  netlog_event(default_host(), kEvCalling, "%s", "Node %s%n");  // outside text is never a format
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "12/23/126  9:05:06 Net start\n"
            "12/23/126  9:05:06 Bad cmd arg \"" + std::string(40, 'z') + "\"\n"
            "12/23/126  9:05:06 Calling Node %s%n\n");
  std::string bytes = log();
  // The words "Net start" are supplied from the type when the line is formatted; the record holds
  // no text.
  EXPECT_EQ(test::log_slot(bytes, 0).text(), "");
  EXPECT_EQ(test::log_slot(bytes, 1).type(), 38);
}

TEST_F(NetlogTest, WithoutALogFileEventsAreOnlyEchoed) {
  close_file(default_host().files.netlog);
  testing::internal::CaptureStdout();
  netlog_event(default_host(), kEvNetEnd);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "12/23/126  9:05:06 Net end\n");
  EXPECT_EQ(log(), std::string(2 + 69 * 3, '\0'));
}

std::vector<std::string> notices;
// A sink whose posting logs notices of its own, as storing a notice in the Aide room may.
void noisy_sink(Host& host, const std::string& text) {
  // The text is kept before anything else is logged, so a nested delivery would show up as an
  // extra entry, or as endless recursion.
  notices.push_back(text);
  netlog_event(host, as_notice(kEvText), "%s", "while posting");
  post_notice(host, "direct, while posting");
}

TEST_F(NetlogTest, NoticesGoToTheInstalledSinkOneAtATime) {
  notices.clear();
  default_host().call_node_name = "Far";
  testing::internal::CaptureStdout();
  // Of the events here only y is posted: x comes before the sink is installed, z is not marked as
  // a notice, and the last one follows the reset, which removes the sink.
  netlog_event(default_host(), as_notice(kEvBadId), "%s", "x");  // no sink yet: logged only
  set_notice_sink(default_host(), noisy_sink);
  netlog_event(default_host(), as_notice(kEvBadId), "%s", "y");
  netlog_event(default_host(), kEvBadId, "%s", "z");
  post_notice(default_host(), "plain");
  netlog_reset(default_host());
  netlog_event(default_host(), as_notice(kEvBadId), "%s", "after reset");
  std::string echo = testing::internal::GetCapturedStdout();
  // An event's notice gets the calling node's name appended, while text given to post_notice
  // directly arrives unchanged.
  EXPECT_EQ(notices, (std::vector<std::string>{"Bad id y - Far", "plain"}));
  EXPECT_NE(echo.find(" while posting\n"), std::string::npos) << echo;  // logged all the same
}

// The ring as "type:text", oldest first, from the stored index on.
std::vector<std::string> ring(const std::string& bytes, int slots) {
  std::vector<std::string> out;
  int index = test::log_index(bytes);
  for (int k = 0; k < slots; ++k) {
    // In a full ring the slot to be written next holds the oldest record: index 1 of three slots
    // gives the order 1, 2, 0. Slots of type 0 are still empty and are skipped, so a partly filled
    // ring works too.
    NetLogRecord r = test::log_slot(bytes, (index + k) % slots);
    if (r.type() != 0) out.push_back(std::to_string(r.type()) + ":" + r.text());
  }
  return out;
}

class CallShareTest : public NetlogTest {
 protected:
  static constexpr int kSlots = 20;  // a share of 10: 5 of the call's first events, the count, 4 last
  static constexpr int kBefore = 10;  // the other half, all of it earlier history
  void SetUp() override {
    NetlogTest::SetUp();
    // The base fixture's three-slot log is closed before a file of 2 + 69 * 20 = 1382 bytes takes
    // its place.
    close_file(default_host().files.netlog);
    default_host().netconfig.maxlogrec = kSlots;
    test::write_file("netlog.sys", std::string(2 + 69 * kSlots, '\0'));
    default_host().files.netlog = open_with_retries("netlog.sys", OpenMode::update);
    // The capture started here stays open through the test body. A test must call events() exactly
    // once to end it, since gtest allows only one stdout capture at a time.
    testing::internal::CaptureStdout();
    for (int i = 0; i < kBefore; ++i) netlog_event(default_host(), kEvText, "before %d", i);
  }
  std::vector<std::string> events() {
    testing::internal::GetCapturedStdout();
    return ring(log(), kSlots);
  }
};

// A call that stays within its share is stored as it would be without one.
TEST_F(CallShareTest, ACallWithinItsShareIsStoredWhole) {
  netlog_call_begin(default_host());
  // Nine events fit the share of ten, so nothing is left out or counted. With the ten earlier ones
  // they use 19 of the 20 slots.
  for (int i = 0; i < 9; ++i) netlog_event(default_host(), kEvDone);
  netlog_call_end(default_host());
  std::vector<std::string> want;
  for (int i = 0; i < kBefore; ++i) want.push_back("40:before " + std::to_string(i));
  for (int i = 0; i < 9; ++i) want.push_back("17:");
  EXPECT_EQ(events(), want);
}

// A call that logs without end keeps half the ring for what came before it: its first events, one
// count of those left out, and its last events.
TEST_F(CallShareTest, ACallBeyondItsSharePushesOutNoMoreThanHalfTheRing) {
  netlog_call_begin(default_host());
  netlog_event(default_host(), kEvCallFromNew, "Mallory (1-555-0900)");
  // The call logs 1 + 1500 + 1 = 1502 events. The first five are the caller and NoRoom0 to
  // NoRoom3, the last four NoRoom1497 to NoRoom1499 and the closing event, which leaves 1502 - 9 =
  // 1493 to be counted.
  for (int i = 0; i < 1500; ++i) netlog_event(default_host(), kEvUnknownRoom, "NoRoom%d", i);
  netlog_event(default_host(), kEvDone);
  netlog_call_end(default_host());
  std::vector<std::string> want;
  for (int i = 0; i < kBefore; ++i) want.push_back("40:before " + std::to_string(i));
  want.push_back("30:Mallory (1-555-0900)");
  for (int i = 0; i < 4; ++i) want.push_back("10:NoRoom" + std::to_string(i));
  // The count is an ordinary text event in the sixth place of the share. Ten earlier events and
  // these ten fill the ring exactly.
  want.push_back("40:1493 events of this call not logged (1493 of type 10)");
  for (int i = 1497; i < 1500; ++i) want.push_back("10:NoRoom" + std::to_string(i));
  want.push_back("17:");
  EXPECT_EQ(events(), want);
}

std::vector<std::string> posted;
void keep_notice(Host&, const std::string& text) { posted.push_back(text); }

// What one host's reporter was told.
struct KeptReports : CallReporter {
  std::vector<std::string> seen;
  void event(int type, const std::string& text) override {
    seen.push_back(std::to_string(type) + ":" + text);
  }
  // The kind of thing moved is not recorded, only its direction and count.
  void moved(Moved, bool sending, uint64_t count) override {
    seen.push_back(std::string(sending ? "sent " : "received ") + std::to_string(count));
  }
};

// Two hosts in one process (the two ends of a call): each event, notice, call share and report
// goes to the host it is logged for, never to the other.
TEST_F(NetlogTest, TwoHostsKeepTheirOwnLogsSharesNoticesAndReporters) {
  struct End {
    std::unique_ptr<Host> host = std::make_unique<Host>();
    // The host owns the reporter; this plain pointer is valid only while the host lives.
    KeptReports* reports = nullptr;
    std::vector<std::string> notices;
  };
  End ends[2];
  // The sinks below are lambdas without captures, so they reach their own end through this static
  // array. Its pointers are good only while this test runs.
  static End* sink_of[2];
  for (int i = 0; i < 2; ++i) {
    Host& h = *ends[i].host;
    h.netconfig.maxlogrec = 20;
    std::string name = i == 0 ? "a.sys" : "b.sys";
    test::write_file(name, std::string(2 + 69 * 20, '\0'));
    h.files.netlog = open_with_retries(name, OpenMode::update);
    auto reports = std::make_unique<KeptReports>();
    ends[i].reports = reports.get();
    h.reporter = std::move(reports);
    h.call_node_name = i == 0 ? "Bravo" : "Alpha";
    sink_of[i] = &ends[i];
  }
  set_notice_sink(*ends[0].host, [](Host&, const std::string& t) { sink_of[0]->notices.push_back(t); });
  set_notice_sink(*ends[1].host, [](Host&, const std::string& t) { sink_of[1]->notices.push_back(t); });
  Host& a = *ends[0].host;
  Host& b = *ends[1].host;
  testing::internal::CaptureStdout();
  netlog_call_begin(a);  // a's call only: b logs as outside a call
  // Seven notices of one kind are sent to each host. Inside its call, a posts five and holds back
  // two; b has no call and posts all seven.
  for (int i = 0; i < 7; ++i) post_notice(a, kNoticeBadPassword, "Bad network password");
  for (int i = 0; i < 7; ++i) post_notice(b, kNoticeBadPassword, "Bad network password");
  // A bad id is another kind with its own allowance, so it is posted although the password notices
  // have used theirs up.
  netlog_event(a, as_notice(kEvBadId), "%s", "=Mallory=1=");
  netlog_event(b, kEvText, "%s", "only b");
  report_moved(a, Moved::letters, true, 2);
  report_moved(b, Moved::letters, false, 3);
  // Ending the call posts the count of held-back notices, the seventh one a receives.
  netlog_call_end(a);
  testing::internal::GetCapturedStdout();
  // Notices posted directly appear neither in the log nor in the reporter's list; only events do.
  EXPECT_EQ(ring(test::read_file("a.sys"), 20), (std::vector<std::string>{"28:=Mallory=1="}));
  EXPECT_EQ(ring(test::read_file("b.sys"), 20), (std::vector<std::string>{"40:only b"}));
  EXPECT_EQ(ends[0].reports->seen, (std::vector<std::string>{"28:=Mallory=1=", "sent 2"}));
  EXPECT_EQ(ends[1].reports->seen, (std::vector<std::string>{"40:only b", "received 3"}));
  // a: five of its call, its Bad id, the count of the rest; b: all seven, outside a call.
  ASSERT_EQ(ends[0].notices.size(), 7u);
  EXPECT_EQ(ends[0].notices[5], "Bad id =Mallory=1= - Bravo");
  EXPECT_NE(ends[0].notices[6].find("2 more: Bad network password"), std::string::npos);
  EXPECT_EQ(ends[1].notices, std::vector<std::string>(7, "Bad network password"));
  // The default host took no part, so its call share must be untouched.
  EXPECT_TRUE(default_host().call_share.stored == 0 && !default_host().call_share.active);
  for (End& e : ends) close_file(e.host->files.netlog);
}

// Per call, a handful of notices of each kind and then one count of the rest; outside a call every
// notice is posted.
TEST_F(CallShareTest, ACallPostsAHandfulOfNoticesOfEachKindAndOneCount) {
  posted.clear();
  set_notice_sink(default_host(), keep_notice);
  default_host().call_node_name = "Mallory";
  netlog_call_begin(default_host());
  // R0 to R4 are posted and seven are counted. The password notices below split into five and two,
  // and the single new caller is posted without being counted.
  for (int i = 0; i < 12; ++i) netlog_event(default_host(), as_notice(kEvUnknownRoom), "R%d", i);
  for (int i = 0; i < 7; ++i) post_notice(default_host(), kNoticeBadPassword, "Bad network password from Far");
  netlog_event(default_host(), as_notice(kEvCallFromNew), "%s", "once");
  netlog_call_end(default_host());
  for (int i = 0; i < 7; ++i) netlog_event(default_host(), as_notice(kEvUnknownRoom), "after %d", i);
  // Called only to end the stdout capture; the log itself is not checked here.
  events();
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.push_back("Unknown room R" + std::to_string(i) + " - Mallory");
  for (int i = 0; i < 5; ++i) want.push_back("Bad network password from Far");
  want.push_back("Call from once, new system - Mallory");
  // The seven rooms differ, so the count names their kind by its unfilled pattern. A kind with
  // nothing held back gets no line.
  want.push_back("Notices of this call not posted:\n  7 more: Unknown room %s\n"
                 "  2 more: Bad network password\n - Mallory");
  for (int i = 0; i < 7; ++i) want.push_back("Unknown room after " + std::to_string(i) + " - Mallory");
  EXPECT_EQ(posted, want);
}

TEST(LogRecordFormat, DamagedRecordsStayInsideTheirBytes) {
  NetLogRecord r;
  r.data()[0] = 0;
  EXPECT_EQ(format_log_record(r), "");
  // Type 64 yields an empty line, just as the empty slot's type 0 does.
  r.set_type(64);
  EXPECT_EQ(format_log_record(r), "");
  r.set_type(40);
  r.set_date(0xFFFF);
  r.set_time(0xFFFF);
  // Type, date and time take bytes 0 to 4 and the text the other 64. With no NUL among them,
  // formatting must stop at the record's end, after exactly 64 letters.
  for (size_t i = 5; i < NetLogRecord::kSize; ++i) r.data()[i] = 'q';  // no NUL
  std::string line = format_log_record(r);
  EXPECT_NE(line.find(std::string(64, 'q') + "\n"), std::string::npos) << line;
}

// A peer's identification holding a screen-clearing sequence: stored as it came, echoed escaped.
TEST(LogRecordFormat, ControlBytesShowEscapedAndStayRawInTheRecord) {
  NetLogRecord r;
  r.set_type(29);
  r.set_text("\x1b[2JEvil\r\nfake\t\x7f\x9b\xe9");
  EXPECT_EQ(r.text(), "\x1b[2JEvil\r\nfake\t\x7f\x9b\xe9");
  std::string line = format_log_record(r);
  // The byte 0x9b is a control code in the upper half and is escaped like the lower ones, while
  // 0xe9 is a printable character in Latin-1 and passes through unchanged.
  EXPECT_NE(line.find(" Call from \\x1b[2JEvil\\r\\nfake\\t\\x7f\\x9b\xe9\n"), std::string::npos)
      << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kvn
