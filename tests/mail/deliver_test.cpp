// Delivering a received batch: who gets each message, and the check file for the caller.
#include <sys/stat.h>

#include "common/host.h"
#include "mail_fixture.h"

namespace kvn::test {
namespace {

// The check file's records as "reason|author|recipient|written", then "end" for the final 0.
std::vector<std::string> check_records(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size() && bytes[at] != 0) {
    std::string rec = std::to_string(static_cast<unsigned char>(bytes[at++]));
    for (int field = 0; field < 3; ++field) {
      size_t nul = bytes.find('\0', at);
      if (nul == std::string::npos) return out;
      rec += "|" + bytes.substr(at, nul - at);
      at = nul + 1;
    }
    out.push_back(rec);
  }
  if (at + 1 == bytes.size()) out.push_back("end");
  return out;
}

TEST_F(MailTest, DeliveryFindsEachRecipientOrGivesTheReason) {
  fill_mailbox(kFull, 0);
  struct Case {
    const char* to;
    int user;            // who gets it, or -1
    const char* stored;  // the recipient as stored, or as reported
  };
  const Case cases[] = {
      {"Ann", kAnn, "Ann"},
      {"SYSOP", kSysop, "Sysop"},        // the alias, in any case
      {"joe", kJoe, "Joe Smith"},        // part of exactly one name
      {"Jo", -1, "Jo"},                  // part of two names and equal to neither
      {"12", kTwelve, "Twelve"},         // digits: a log record
      {"00012", -1, "00012"},            // five digits are never a record number
      {"Full", -1, "Full"},              // the mailbox is full
      {"Nobody", -1, "Nobody"},
  };
  std::string batch;
  for (const Case& c : cases) batch += net_message(c.to, "Bea", std::string("for ") + c.to);
  write_batch(batch);

  deliver_mail(default_host(), the_call().mail, true);

  for (const Case& c : cases) {
    if (c.user < 0) continue;
    auto box = mailbox(c.user);
    ASSERT_EQ(box.size(), 1u) << c.to;
    EXPECT_EQ(box[0].to, c.stored);
    EXPECT_EQ(box[0].text, std::string("for ") + c.to);
    EXPECT_EQ(box[0].author, "Bea");
    EXPECT_EQ(box[0].node_name, "Bravo");
    EXPECT_EQ(box[0].orig_id, "1-555-0200");
    EXPECT_EQ(box[0].room, "Mail");
  }
  EXPECT_EQ(mailbox(kFull).size(), 63u);
  EXPECT_FALSE(file_exists(received_mail_path(default_host())));
  EXPECT_EQ(check_records(read_file(check_file_path(default_host()))),
            (std::vector<std::string>{"1|Bea|Jo|24-Dec-126 9:15", "1|Bea|00012|24-Dec-126 9:15",
                                      "3|Bea|Full|24-Dec-126 9:15", "1|Bea|Nobody|24-Dec-126 9:15",
                                      "end"}));
}

// Two calls in one process: the records one call kept for its check (a batch delivered before
// the check came) go out with that call's check only, never with the other's.
TEST_F(MailTest, EachCallsCheckCarriesTheRecordsItKeptAndNoOthers) {
  ReceivedMail first, second;
  first.kept_checks = with_nuls("\x01" "Bea\0Gone\0" "24-Dec-126 9:15\0");
  write_batch(net_message("Nobody", "Cy", "for nobody"));
  deliver_mail(default_host(), second, true);
  EXPECT_EQ(check_records(read_file(check_file_path(default_host()))),
            (std::vector<std::string>{"1|Cy|Nobody|24-Dec-126 9:15", "end"}));
  EXPECT_FALSE(first.kept_checks.empty());
  deliver_mail(default_host(), first, true);  // nothing waits for it: its kept records alone
  EXPECT_EQ(check_records(read_file(check_file_path(default_host()))),
            (std::vector<std::string>{"1|Bea|Gone|24-Dec-126 9:15", "end"}));
  EXPECT_TRUE(first.kept_checks.empty());
}

TEST_F(MailTest, WithoutCheckNothingIsReportedAndTheBatchIsGone) {
  write_batch(net_message("Nobody", "Bea", "lost") + net_message("Ann", "Bea", "kept"));
  deliver_mail(default_host(), the_call().mail, false);
  EXPECT_EQ(mailbox(kAnn).size(), 1u);
  EXPECT_FALSE(file_exists(check_file_path(default_host())));
  EXPECT_FALSE(file_exists(received_mail_path(default_host())));
}

// A run killed after it had acknowledged a batch leaves it in mail.$$$: the next start delivers it.
TEST_F(MailTest, BatchLeftByADeadRunIsDeliveredAtTheNextStart) {
  deliver_left_mail(default_host());  // nothing left: nothing done
  EXPECT_FALSE(has_line(netlog(), "40:Delivering mail left by the last run"));
  write_batch(net_message("Ann", "Bea", "left behind"));
  deliver_left_mail(default_host());
  auto box = mailbox(kAnn);
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].text, "left behind");
  EXPECT_FALSE(file_exists(received_mail_path(default_host())));
  EXPECT_FALSE(file_exists(check_file_path(default_host())));
  EXPECT_TRUE(has_line(netlog(), "40:Delivering mail left by the last run"));
}

TEST_F(MailTest, MissingBatchGivesAnEmptyCheck) {
  deliver_mail(default_host(), the_call().mail, true);
  EXPECT_EQ(read_file(check_file_path(default_host())), std::string(1, '\0'));
  EXPECT_TRUE(has_line(netlog(), "33:" + received_mail_path(default_host())));
}

TEST_F(MailTest, CheckFileThatCannotBeMadeStillLetsTheDeliveryRun) {
  fake_clock_enable(WallTime{2026, 12, 24, 10, 0, 0, 0});  // the open's retries take no time
  mkdir(check_file_path(default_host()).c_str(), 0755);  // a directory stands where mail.chk would go
  write_batch(net_message("Ann", "Bea", "still delivered") + net_message("Nobody", "Bea", "x"));
  deliver_mail(default_host(), the_call().mail, true);
  ASSERT_EQ(mailbox(kAnn).size(), 1u);
  EXPECT_EQ(mailbox(kAnn)[0].text, "still delivered");
  EXPECT_TRUE(has_line(netlog(), "33:" + check_file_path(default_host())));
  fake_clock_disable();
}

// Over-long fields, a batch far beyond a mailbox: nothing lands outside its record.
TEST_F(MailTest, ThousandsOfMessagesAndOverLongFieldsStayInsideTheirRecords) {
  std::string batch;
  std::string long_author(300, 'a');
  for (int i = 0; i < 1000; ++i) batch += net_message("Ann", "Bea", "number " + std::to_string(i));
  batch += "T" + std::string(5000, 'B') + std::string(1, '\0') + "A" + long_author +
           std::string(1, '\0') + "Mover-long\0";
  batch.push_back('\0');
  write_batch(batch);
  deliver_mail(default_host(), the_call().mail, true);
  auto box = mailbox(kAnn);
  ASSERT_EQ(box.size(), 63u);  // slot 63 is never counted free
  EXPECT_EQ(box[0].text, "number 0");
  EXPECT_EQ(box[62].text, "number 62");
  std::vector<std::string> records = check_records(read_file(check_file_path(default_host())));
  ASSERT_EQ(records.size(), 1000u - 63 + 1 + 1);
  EXPECT_EQ(records[0], "3|Bea|Ann|24-Dec-126 9:15");
  EXPECT_EQ(records[records.size() - 2],
            "1|" + std::string(19, 'a') + "|" + std::string(19, 'B') + "|?\?-?\?\?-?\? 0:00");
  std::string problems;
  EXPECT_EQ(0, run_capture({bin("kvnhost"), "-C", host, "check"}, host, problems)) << problems;
}

// Received date and time values beyond what day numbers and time codes hold are taken as absent,
// before any arithmetic on them.
TEST(NetDateTime, ValuesOutsideTheirRangesAreAbsent) {
  struct Case {
    const char* value;
    uint16_t want;
  };
  const Case dates[] = {
      {"126Dec24", day_number(126, 12, 24)}, {"75Jan01", day_number(75, 1, 1)},
      {"253Dec31", day_number(253, 12, 31)}, {"254Jan01", 0},
      {"74Dec31", 0},                        {"300000000Jan01", 0},
      {"99999999999999999999Jan1", 0},       {"-5Jan01", 0},
      {"90Jan00", 0},                        {"90Jan32", 0},
      {"90Jan999999999999", 0},
  };
  for (const Case& c : dates) EXPECT_EQ(parse_net_date(c.value), c.want) << c.value;
  const Case times[] = {
      {"11:59 pm", time_code(23, 59, 0)}, {"00:00 am", 0},      {"12:00 am", time_code(12, 0, 0)},
      {"12:00 pm", 0},                    {"999999999", 0},     {"999999999:00 pm", 0},
      {"05:999999999", 0},                {"-1:30", 0},         {"99999999999999999999:1", 0},
      {"23:60", 0},
  };
  for (const Case& c : times) EXPECT_EQ(parse_net_time(c.value), c.want) << c.value;
}

TEST_F(MailTest, OverflowingDateAndTimeArriveAsMailWithoutThem) {
  write_batch(with_nuls("TAnn\0D300000000\0MD\0TAnn\0C999999999\0MC\0"));
  deliver_mail(default_host(), the_call().mail, false);
  auto box = mailbox(kAnn);
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[0].date, 0);
  EXPECT_EQ(box[1].time, 0);
  EXPECT_EQ(box[1].text, "C");
}

}  // namespace
}  // namespace kvn::test
