// The network form: what goes out for a message record, and reading it back.
#include <gtest/gtest.h>

#include "common/host.h"
#include "common/timekeeping.h"
#include "msgbase_fixture.h"

namespace kvn::test {
namespace {

// Turns message records into their network form and back, checking the exact bytes in one
// direction and the record fields in the other. send_net_msg passes its output to collect, which
// gathers it in sent; from there out gives it as a string, and read_back hands it to the reader as
// if it had been received. Because sent only grows, it must be cleared before a message that is to
// be checked alone, while two sends in a row make a file of two messages. Sender and reader use
// the same msgbuf, so a read replaces the record that was sent.
std::vector<uint8_t> sent;
// Appends whatever it is given, so the checks do not depend on how the sender divides a message
// into pieces.
int collect(const uint8_t* data, size_t n) {
  sent.insert(sent.end(), data, data + n);
  return 1;
}

struct NetFormatTest : MsgBaseTest {
  void SetUp() override {
    MsgBaseTest::SetUp();
    // The buffer is global and outlives the fixture, so bytes from an earlier test would otherwise
    // still be in it.
    sent.clear();
  }
  std::string out() const { return std::string(sent.begin(), sent.end()); }
  // Reads the collected bytes back as a received file.
  int read_back(NetFile& f) {
    net_file_from_bytes(f, sent);
    return read_net_msg(default_host(), f, default_host().msgbuf);
  }
};

TEST_F(NetFormatTest, SendsTheFieldsInOrder) {
  clear_message(default_host().msgbuf);
  SETF(author, "Ann");
  default_host().msgbuf.date = day_number(90, 1, 5);
  // The network form counts both noon and midnight as hour 00, so 12:30 goes out as 00:30 pm.
  default_host().msgbuf.time = time_code(12, 30, 0);
  SETF(nodeName, "Far");
  SETF(orig_id, "1-555-0199");
  SETF(X, "x");
  SETF(room, "Chat");
  // The number goes out as its two 16-bit halves, high half first: 2 * 65536 + 5 becomes "2 5".
  default_host().msgbuf.srcId = 65536 * 2 + 5;
  SETF(path, "p1");
  SETF(to, "Bob");
  SETF(Q, "never sent");
  // The 0x1a ends the text that is sent, so only "Hi" goes out. The literal is split because the a
  // of "after" would otherwise be read as one more hex digit.
  SETF(text,
       "Hi\x1a"
       "after");
  send_net_msg(default_host(), default_host().msgbuf, collect);
  EXPECT_EQ(out(), bytes("AAnn\0D90Jan05\0C00:30 pm\0NFar\0O1-555-0199\0Xx\0RChat\0S2 5\0"
                         "Pp1\0TBob\0MHi\0"));
}

TEST_F(NetFormatTest, EmptyOriginGoesOutAsThisNode) {
  clear_message(default_host().msgbuf);
  SETF(text, "t");
  send_net_msg(default_host(), default_host().msgbuf, collect);
  // Empty author, date, time and room produce no field at all; only the origin is filled in from
  // the configuration.
  EXPECT_EQ(out(), bytes("NHome\0O1-555-0100\0Mt\0"));
  // The sender writes the origin into the record itself, not just into the output, so the caller
  // sees it afterwards.
  EXPECT_STREQ(default_host().msgbuf.orig_id, "1-555-0100");
  EXPECT_STREQ(default_host().msgbuf.nodeName, "Home");
}

TEST_F(NetFormatTest, AnonymousCarriesNeitherNameNorTime) {
  clear_message(default_host().msgbuf);
  default_host().msgbuf.anonymous = 1;
  default_host().msgbuf.date = 100;
  default_host().msgbuf.time = 100;
  SETF(nodeName, "N");
  SETF(orig_id, "O");
  send_net_msg(default_host(), default_host().msgbuf, collect);
  // Date and time are set to 100 but leave no D or C field. The M field is sent even for an empty
  // text, because it is what closes a message.
  EXPECT_EQ(out(), bytes("NN\0OO\0M\0"));
  sent.clear();
  SETF(author, "Secret");
  send_net_msg(default_host(), default_host().msgbuf, collect);
  // An author that is set is replaced by "Anon", whereas an empty one above gave no A field.
  EXPECT_EQ(out(), bytes("AAnon\0NN\0OO\0M\0"));
}

TEST_F(NetFormatTest, RoundTripOfTimesAndIds) {
  // The hours cover both sides of noon and midnight. The source numbers lie around the border
  // between the two halves: 65535 fills the low half, 65536 is 1 and 0, and 0xFFFFFFFF fills both.
  struct Case {
    int h, m;
    uint32_t src;
    const char* c_field;
  } cases[] = {{12, 30, 65536, "C00:30 pm"},
               {0, 5, 1, "C00:05 am"},
               {23, 59, 0xFFFFFFFF, "C11:59 pm"},
               {11, 0, 65535, "C11:00 am"}};
  for (const auto& c : cases) {
    // Without this, read_back would find the first case's message again at the front of the
    // buffer.
    sent.clear();
    clear_message(default_host().msgbuf);
    default_host().msgbuf.date = day_number(126, 12, 23);
    // Seconds are 0 because the network form carries only hours and minutes; any others would be
    // lost on the way.
    default_host().msgbuf.time = time_code(c.h, c.m, 0);
    default_host().msgbuf.srcId = c.src;
    SETF(author, "A");
    SETF(text, "body\nline");
    send_net_msg(default_host(), default_host().msgbuf, collect);
    EXPECT_NE(out().find(c.c_field), std::string::npos) << c.c_field;
    NetFile f;
    ASSERT_EQ(read_back(f), 1);
    EXPECT_EQ(default_host().msgbuf.time, time_code(c.h, c.m, 0)) << c.c_field;
    EXPECT_EQ(default_host().msgbuf.date, day_number(126, 12, 23));
    EXPECT_EQ(default_host().msgbuf.srcId, c.src);
    EXPECT_STREQ(default_host().msgbuf.text, "body\nline");
    EXPECT_STREQ(default_host().msgbuf.orig_id, "1-555-0100");
    EXPECT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 0);
  }
}

TEST_F(NetFormatTest, ReaderIgnoresPaddingAndUnknownFieldsAndKeepsQ) {
  NetFile f;
  // The Z field is unknown and dropped, and a 0x1a is skipped both inside the author and between
  // messages. Q is kept on reading although the sender never writes it.
  net_file_from_bytes(f, std::vector<uint8_t>({'Z', 'z', 'z', 0,   'A', 'A',  0x1a, 'l', 0,
                                               'Q', 'q', 0,   'M', 'o', 'n',  'e',  0,   0x1a,
                                               'M', 't', 'w', 'o', 0,   0x1a, 0x1a, 0x1a}));
  ASSERT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 1);
  EXPECT_STREQ(default_host().msgbuf.author, "Al");
  EXPECT_STREQ(default_host().msgbuf.Q, "q");
  EXPECT_STREQ(default_host().msgbuf.text, "one");
  ASSERT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 1);
  // The second message has no A field, so an empty author shows that the record is cleared before
  // each read.
  EXPECT_STREQ(default_host().msgbuf.author, "");
  EXPECT_STREQ(default_host().msgbuf.text, "two");
  EXPECT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 0);
}

TEST_F(NetFormatTest, OverlongPathKeeps127AndReportsTheLoss) {
  // Of the 200 characters 127 are kept, and the 73 reported are the rest. The M field that follows
  // shows that the reader skips to the end of the long value and still completes the message.
  std::string file = "P" + std::string(200, 'p') + std::string(1, '\0') + bytes("Mt\0");
  NetFile f;
  net_file_from_bytes(f, std::vector<uint8_t>(file.begin(), file.end()));
  ASSERT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 1);
  EXPECT_EQ(std::string(default_host().msgbuf.path), std::string(127, 'p'));
  EXPECT_TRUE(logged("lost 73 chars on field P"));
}

TEST_F(NetFormatTest, FileWithoutTextYieldsNoMessage) {
  // The first file has no M field, the second an M field without its closing NUL, and the third is
  // empty. A message counts only once its text is complete.
  const std::vector<std::string> files = {bytes("AAnn\0NNode\0"), bytes("AAnn\0Mcut off"), ""};
  for (const auto& s : files) {
    NetFile f;
    net_file_from_bytes(f, std::vector<uint8_t>(s.begin(), s.end()));
    EXPECT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 0) << s;
  }
}

TEST_F(NetFormatTest, ValueParsers) {
  EXPECT_EQ(parse_net_date("90Jan05"), day_number(90, 1, 5));
  // The year has as many digits as it needs, counted from 1900, so 126 is 2026. The month's case
  // does not matter.
  EXPECT_EQ(parse_net_date("126dec23"), day_number(126, 12, 23));
  // "Ju" fits both June and July, and a month that cannot be settled is taken as 0.
  EXPECT_EQ(parse_net_date("90Ju05"), day_number(90, 0, 5));   // ambiguous
  EXPECT_EQ(parse_net_date("90Xyz05"), day_number(90, 0, 5));  // unknown
  EXPECT_EQ(parse_net_date("90Au05"), day_number(90, 8, 5));   // a prefix of one month
  EXPECT_EQ(parse_net_time("07:45 am"), time_code(7, 45, 0));
  EXPECT_EQ(parse_net_time("07:45 PM"), time_code(19, 45, 0));
  EXPECT_EQ(parse_net_time("7"), time_code(7, 0, 0));  // no colon: on the hour
  EXPECT_EQ(parse_net_src("3 4"), 3u * 65536 + 4);
  EXPECT_EQ(parse_net_src("123456"), 123456u);  // no space: one number
  // Numbers no date or time has are still read by arithmetic that cannot overflow (make asan
  // holds the parsers to that); what they give is some 16-bit value.
  parse_net_date("-2147483648Dec2147483647");
  parse_net_date("99999999999999999999Jan99999999999");
  parse_net_time("9223372036854775807:9223372036854775807p");
  parse_net_time("-2147483648:-2147483648");
}

TEST_F(NetFormatTest, ReadsAReceivedFileFromDisk) {
  clear_message(default_host().msgbuf);
  SETF(author, "One");
  SETF(text, "first");
  send_net_msg(default_host(), default_host().msgbuf, collect);
  clear_message(default_host().msgbuf);
  SETF(author, "Two");
  SETF(text, std::string(5000, 'b'));
  send_net_msg(default_host(), default_host().msgbuf, collect);
  // Fills the last 128-byte block with 0x1a, as a block transfer would. A length of 130 becomes
  // (130 + 127) / 128 * 128 = 256, while 256 stays 256.
  sent.resize((sent.size() + 127) / 128 * 128, 0x1a);
  write_file("mail.$$$", out());
  NetFile f;
  ASSERT_TRUE(open_net_file(f, "mail.$$$"));
  ASSERT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 1);
  EXPECT_STREQ(default_host().msgbuf.author, "One");
  ASSERT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 1);
  EXPECT_STREQ(default_host().msgbuf.author, "Two");
  EXPECT_EQ(std::string(default_host().msgbuf.text), std::string(5000, 'b'));
  // Only padding is left at this point, and it must not be taken for a third message.
  EXPECT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 0);
  close_net_file(f);
}

}  // namespace
}  // namespace kvn::test
