// Routed mail: the route table, the work file names, and both ends against a scripted peer.
#include "common/host.h"
#include "mail/route.h"
#include "mail/refused.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/lists.h"
#include "mail_fixture.h"
#include "protocol/answer.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "files/files.h"
#include "platform/platform.h"
#include "support/the_call.h"
#include "tools/hostkit/hostkit_mail.h"
#include "transfer/xmodem.h"

namespace kvn::test {
namespace {

// The pieces of `text` that `end` ends; what follows the last `end` is left out.
std::vector<std::string> pieces_ended_by(const std::string& text, char end) {
  std::vector<std::string> out;
  for (size_t at = 0, e; (e = text.find(end, at)) != std::string::npos; at = e + 1) {
    out.push_back(text.substr(at, e - at));
  }
  return out;
}

enum : int { kBravo = 0, kCharlie = 1, kDelta = 2 };

RouteRecord route(const std::string& dest, const std::string& hop) {
  RouteRecord r;
  r.set_dest(dest);
  r.set_next_hop(hop);
  return r;
}

using test::fixed_cmd;

int count_of(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

uint16_t saved_flags(int node) {
  std::vector<unsigned char> b = read_bytes(kNodeFile);
  return get16(b.data() + node * NodeRecord::kSize + 86);
}

struct RouteTest : MailTest {
  void SetUp() override {
    MailTest::SetUp();
    close_host();
    hostkit_add_node(host, "1-555-0300", "Charlie");
    hostkit_add_node(host, "1-555-0400", "Delta");
    std::string table;
    for (const RouteRecord& r :
         {route("15550400", "15550200"), route("FAR1", "NOSUCHHOP"), route("FAR2", "15550200"),
          route("", "15550200"), route("1-555-0500", "1555-0200")}) {
      table.append(reinterpret_cast<const char*>(r.data()), RouteRecord::kSize);
    }
    write_file(host + "/" + kRouteFile, table + std::string(25, 'x'));  // and a partial record
    open_host(host);
    set_console_stream(quiet);
    route_table_load(default_host());
  }
};

TEST_F(RouteTest, LookupComparesReducedIdsAndKnowsOnlyNodesOfTheTable) {
  EXPECT_EQ(default_host().route_table.size(), 5u);
  struct Case {
    const char* reduced;
    int hop;
  };
  const Case cases[] = {
      {"15550400", kBravo},
      {"far1", -1},          // its next hop is no node of ours
      {"15550500", kBravo},  // an entry written with punctuation names the same node
      {"", -1},              // an empty destination matches nothing
      {"15550300", -1},      // no entry
  };
  CurrentNode cur;
  for (const Case& c : cases) EXPECT_EQ(route_lookup(default_host(), cur, c.reduced), c.hop) << c.reduced;
  route_table_reset(default_host());
  EXPECT_EQ(route_lookup(default_host(), cur, "15550400"), -1);
}

TEST(RouteTable, MissingFileGivesAnEmptyTable) {
  ScratchDir dir;
  route_table_load(default_host());
  EXPECT_TRUE(default_host().route_table.empty());
}

TEST(MailWorkFiles, NamesInTheNetDirectory) {
  default_host().netcfg.set_net_dir("net/");
  EXPECT_EQ(mail_list_path(default_host(), 5), "net/5.ml");
  EXPECT_EQ(received_check_path(default_host(), 7), "net/mail007.chk");
  EXPECT_EQ(routed_list_path(default_host(), 0, 12), "net/000012.rml");
  EXPECT_EQ(transit_path(default_host(), 3, 3), "net/003003.rtl");
  EXPECT_EQ(transit_path(default_host(), 1000, 2), "net/1000002.rtl");
  EXPECT_EQ(transit_name(4, 56), "004056.rtl");
  default_host().netcfg.set_net_dir("");
}

TEST_F(RouteTest, AnsweringSideDeliversHoldsOrRefusesEachBatch) {
  std::string for_delta = net_message("Dee", "Bea", "via Bravo");
  std::string for_charlie = net_message("Cee", "Bea", "direct");
  std::string for_us = net_message("Ann", "Bea", "routed home");
  Peer p = start_peer(
      {
          id_message("9-999-9999", "Stranger"),  // routed mail needs no password
          raw(fixed_cmd(NET_ROUTE_MAIL, "9-999-0000", "Nowhere")),
          raw(fixed_cmd(NET_ROUTE_MAIL, "far-1", "Faraway")),
          raw(fixed_cmd(NET_ROUTE_MAIL, "9 999 0000", "Nowhere")),
          raw(fixed_cmd(NET_ROUTE_MAIL, "far-2", "Further")),
          raw(fixed_cmd(NET_ROUTE_MAIL, "1-555-0300", "Charlie")),
          raw(for_charlie, false),
          raw(fixed_cmd(NET_ROUTE_MAIL, "1555 0300", "Charlie")),
          raw(for_charlie, false),
          raw(fixed_cmd(NET_ROUTE_MAIL, "1-555-0400", "Delta")),
          raw(for_delta, false),
          raw(fixed_cmd(NET_ROUTE_MAIL, " 1 555 0100 ", "Home")),
          raw(for_us, false),
          raw(fixed_cmd(NET_ROUTE_MAIL, std::string(60, '%') + "s%n", std::string(60, 'n'))),
          cmd_no_reply(NET_END),
      },
      scratch.file("peer.log"));
  {
    CaptureStdout capture(scratch.file("console.txt"));
    Call& call = test::the_call();
    answer_net_call(call);
  }
  PeerLog peer = finish_peer(p);
  ASSERT_EQ(peer.size(), 15u);
  // Id and name are cut to their fields and stay text.
  EXPECT_EQ(peer[13], "0:" + std::string(19, 'n') + " () unknown");
  EXPECT_EQ(peer[1], "0:Nowhere (99990000) unknown");
  EXPECT_EQ(peer[2], "0:Faraway (far1) unknown");  // its route's next hop is none: direct
  EXPECT_EQ(peer[3], "0:Nowhere (99990000) unknown");
  EXPECT_EQ(peer[4], "0:Nope");                    // a route, but no such destination here
  EXPECT_EQ(peer[5], "1:");
  EXPECT_EQ(peer[7], "1:");
  EXPECT_EQ(peer[9], "1:");
  EXPECT_EQ(peer[11], "1:");

  // Batches are appended as received, padding and all; the same letter for the same destination
  // (its sender never saw the acknowledgement) is acknowledged and held once.
  auto padded = [](const std::string& s) { return s + std::string(128 - s.size() % 128, '\x1a'); };
  EXPECT_EQ(read_file(transit_path(default_host(), kCharlie, kCharlie)), padded(for_charlie));
  EXPECT_TRUE(saved_flags(kCharlie) & kNodeRouteMail);
  EXPECT_EQ(read_file(transit_path(default_host(), kBravo, kDelta)), padded(for_delta));
  EXPECT_TRUE(saved_flags(kBravo) & kNodeRouteMail);
  EXPECT_FALSE(saved_flags(kDelta) & kNodeRouteMail);
  auto ann = mailbox(kAnn);
  ASSERT_EQ(ann.size(), 1u);
  EXPECT_EQ(ann[0].text, "routed home");
  EXPECT_FALSE(file_exists(received_mail_path(default_host())));

  auto log = netlog();
  EXPECT_TRUE(has_line(log, "43:Nowhere (99990000) unknown"));
  EXPECT_TRUE(has_line(log, "40:1 of 1 letters from Stranger held before, not again"));
  EXPECT_TRUE(has_line(log, "40:Getting direct route mail for Charlie"));
  EXPECT_TRUE(has_line(log, "40:Getting route mail for Delta (going via Bravo)"));
  EXPECT_TRUE(has_line(log, "40:Getting route mail for us"));
  // Each is also an Aide-room notice; an unknown destination offered again the same day is
  // logged again but told once.
  EXPECT_EQ(count_of(log, "43:Nowhere (99990000) unknown"), 2);
  std::string aide = read_file(kMsgFile);
  size_t told = aide.find("Nowhere (99990000) unknown");
  EXPECT_NE(told, std::string::npos);
  EXPECT_EQ(aide.find("Nowhere (99990000) unknown", told + 1), std::string::npos);
  EXPECT_NE(aide.find("Getting direct route mail for Charlie"), std::string::npos);
}

}  // namespace
}  // namespace kvn::test

namespace kvn::test {
namespace {

// With several lines a routed batch is received before the turn that holds it: the other lines
// store while it comes.
std::vector<bool> batch_in_at_turn;
void note_batch(Call& call) { batch_in_at_turn.push_back(file_exists(work_path(call.host, ".kvn-rcv-routed"))); }
void turn_done(Call&) {}

TEST_F(RouteTest, WithSeveralLinesARoutedBatchComesBeforeItsTurn) {
  std::string for_charlie = net_message("Cee", "Bea", "direct");
  Peer p = start_peer({id_message("9-999-9999", "Stranger"), raw(fixed_cmd(NET_ROUTE_MAIL, "1-555-0300", "Charlie")),
                       raw(for_charlie, false), cmd_no_reply(NET_END)},
                      scratch.file("peer.log"));
  batch_in_at_turn.clear();
  {
    CaptureStdout capture(scratch.file("console.txt"));
    Call& call = test::the_call();
    call.store_begin = note_batch;
    call.store_end = turn_done;
    answer_net_call(call);
    call.store_begin = nullptr;
    call.store_end = nullptr;
  }
  PeerLog peer = finish_peer(p);
  ASSERT_GE(peer.size(), 2u);
  EXPECT_EQ(peer[1], "1:");
  EXPECT_EQ(read_file(transit_path(default_host(), kCharlie, kCharlie)), for_charlie + std::string(128 - for_charlie.size() % 128, '\x1a'));
  EXPECT_TRUE(saved_flags(kCharlie) & kNodeRouteMail);
  EXPECT_NE(std::find(batch_in_at_turn.begin(), batch_in_at_turn.end(), true), batch_in_at_turn.end());
  EXPECT_FALSE(file_exists(work_path(default_host(), ".kvn-rcv-routed")));
}

// A failed receipt leaves a transit file as it was before the batch: cut back, or gone when the
// batch would have begun it. The hop is marked all the same.
TEST_F(RouteTest, FailedReceiptLeavesTheTransitFileAsItWas) {
  for (bool existed : {true, false}) {
    std::string transit = transit_path(default_host(), kCharlie, kCharlie);
    remove_file(transit);
    if (existed) write_file(transit, "earlier batch");
    pid_t pid = fork_peer([] {
      std::string id = std::string("1-555-0200") + '\0' + "Bravo" + '\0';
      send_start(test::the_call().xfer);
      send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(id.data()), id.size());
      send_finish(test::the_call().xfer);
      compose_cmd_fixed(test::the_call(), NET_ROUTE_MAIL, "1-555-0300", "Charlie");
      if (!send_net_cmd(test::the_call(), true, kFixedCmdLength)) return;
      std::string part(2000, 'M');
      send_start(test::the_call().xfer);
      send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(part.data()), part.size());
      // gone before the end of the transfer
    });
    {
      CaptureStdout capture(scratch.file("console.txt"));
      Call& call = test::the_call();
      answer_net_call(call);
    }
    wait_peer(pid);
    if (existed) {
      EXPECT_EQ(read_file(transit), "earlier batch");
    } else {
      EXPECT_FALSE(file_exists(transit));
    }
    EXPECT_TRUE(saved_flags(kCharlie) & kNodeRouteMail);
    close_host();
    open_host(host);
    set_console_stream(quiet);
  }
}

// The calling side with Bravo as the node called: what Bravo's peer is asked, in order.
struct SendRouteTest : RouteTest {
  std::string peer_log;
  std::string refusal = "Nope";
  void SetUp() override {
    RouteTest::SetUp();
    peer_log = scratch.file("peer.log");
    load_node(default_host(), the_call().node, kBravo);
    the_call().node.rec.set_flags(the_call().node.rec.flags() | kNodeRouteMail);
    save_node(default_host(), the_call().node, kBravo);
  }
  // The peer answers each NET_ROUTE_MAIL with the next reply; an accepted one is followed by the
  // batch, kept as got<N>. Returns what it saw, one "code:destination" per command.
  std::vector<std::string> run(const std::vector<int>& replies) {
    pid_t pid = fork_peer([&] {
      std::string seen;
      for (size_t i = 0; i < replies.size(); ++i) {
        get_net_cmd(test::the_call());
        seen += std::to_string(test::the_call().cmd_buf[0]) + ":" + cmd_arg(test::the_call(), 0) + " ";
        send_net_reply(test::the_call(), static_cast<uint8_t>(replies[i]), replies[i] ? nullptr : refusal.c_str());
        if (replies[i]) rcv_block_file(test::the_call().xfer, scratch.file("got" + std::to_string(i)));
      }
      write_file(peer_log, seen);
    });
    load_node(default_host(), the_call().node, kBravo);
    send_route_mail(test::the_call(), default_host());
    wait_peer(pid);
    return pieces_ended_by(read_file(peer_log), ' ');
  }
  std::string got(int i) {
    std::string s = read_file(scratch.file("got" + std::to_string(i)));
    return s.substr(0, s.find('\x1a'));
  }
  // Mail stored here and listed for Charlie through Bravo.
  void list_for_charlie(const std::string& text) {
    write_file(routed_list_path(default_host(), kBravo, kCharlie), locator(store_for_charlie(text)));
  }
  // Mail for Charlie stored here, listed nowhere yet.
  MsgLoc store_for_charlie(const std::string& text) {
    read_room(default_host(), 1);
    clear_message(default_host().msgbuf);
    copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, "Ann");
    copy_cstr(default_host().msgbuf.to, sizeof default_host().msgbuf.to, "Cee");
    copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, text.c_str());
    MsgLoc at;
    at.sector = default_host().mail.hdr.write_sector();
    EXPECT_TRUE(msg_store(default_host(), cur_file(default_host()), default_host().msgbuf));
    msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
    at.number = default_host().mail.hdr.newest_msg();
    read_room(default_host(), 0);
    return at;
  }
  static std::string locator(const MsgLoc& at) {
    uint8_t rec[6];
    put32(rec, at.number);
    put16(rec + 4, at.sector);
    return std::string(reinterpret_cast<char*>(rec), 6);
  }
  // One NET_ROUTE_MAIL taken; `at_eot` runs once its batch has come, before the EOT is
  // acknowledged. Returns the texts of the letters received, one "text " each.
  std::string take_one(const std::function<void()>& at_eot) {
    pid_t pid = fork_peer([&] {
      get_net_cmd(test::the_call());
      send_net_reply(test::the_call(), 1, nullptr);
      std::string batch;
      test::receive_into(test::the_call().xfer, batch, at_eot);
      std::vector<uint8_t> bytes(batch.begin(), batch.end());
      NetFile f;
      net_file_from_bytes(f, bytes);
      std::string seen;
      while (read_net_msg(default_host(), f, default_host().msgbuf)) seen += std::string(default_host().msgbuf.text) + " ";
      write_file(peer_log, seen);
    });
    load_node(default_host(), the_call().node, kBravo);
    send_route_mail(test::the_call(), default_host());
    wait_peer(pid);
    return read_file(peer_log);
  }
};

TEST_F(SendRouteTest, ListThenTransitFileForEachDestinationInIndexOrder) {
  list_for_charlie("from the list");
  std::string transit = net_message("Cee", "Bea", "in transit");
  write_file(transit_path(default_host(), kBravo, kCharlie), transit);
  write_file(transit_path(default_host(), kBravo, kDelta), net_message("Dee", "Bea", "for Delta"));
  auto seen = run({1, 1, 0});
  EXPECT_EQ(seen, (std::vector<std::string>{"9:1-555-0300", "9:1-555-0300", "9:1-555-0400"}));
  NetFile f;
  std::string batch = got(0);
  std::vector<uint8_t> first(batch.begin(), batch.end());
  net_file_from_bytes(f, first);
  ASSERT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 1);
  EXPECT_STREQ(default_host().msgbuf.text, "from the list");
  EXPECT_STREQ(default_host().msgbuf.orig_id, "1-555-0100");
  EXPECT_EQ(got(1), transit);
  EXPECT_FALSE(file_exists(routed_list_path(default_host(), kBravo, kCharlie)));
  EXPECT_FALSE(file_exists(transit_path(default_host(), kBravo, kCharlie)));
  EXPECT_TRUE(file_exists(transit_path(default_host(), kBravo, kDelta)));
  EXPECT_TRUE(saved_flags(kBravo) & kNodeRouteMail);  // the last destination failed
  auto log = netlog();
  EXPECT_EQ(count_of(log, "58:"), 3);
  EXPECT_EQ(count_of(log, "56:"), 1);
  EXPECT_TRUE(has_line(log, "40:Route mail reply bad (Nope)!"));
  EXPECT_EQ(the_call().node.index, kBravo);
  EXPECT_EQ(default_host().cur_room, 0);
}

// With several lines the transfers run between turns: what another line holds for the hop while
// they run (here at the turn after the first destination's files went) is neither removed with
// the file sent nor lost when a file not sent goes back; the hop stays marked for it.
int turns_begun = 0;
void other_line_holds(Call&) {
  if (++turns_begun != 2) return;
  append_to_transit(default_host(), transit_path(default_host(), kBravo, kCharlie), {'C'});
  append_to_transit(default_host(), transit_path(default_host(), kBravo, kDelta), {'D'});
  append_to_list(routed_list_path(default_host(), kBravo, kCharlie), "LLLLLL", 6);  // the host queues one
}
void turn_over(Call&) {}

TEST_F(SendRouteTest, WithSeveralLinesABatchHeldMeanwhileStaysForTheNextCall) {
  std::string for_charlie = net_message("Cee", "Bea", "sent"), for_delta = net_message("Dee", "Bea", "refused");
  write_file(transit_path(default_host(), kBravo, kCharlie), for_charlie);
  write_file(transit_path(default_host(), kBravo, kDelta), for_delta);
  list_for_charlie("listed");
  turns_begun = 0;
  the_call().store_begin = other_line_holds;
  the_call().store_end = turn_over;
  auto seen = run({1, 1, 0});
  the_call().store_begin = nullptr;
  the_call().store_end = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"9:1-555-0300", "9:1-555-0300", "9:1-555-0400"}));
  EXPECT_EQ(got(1), for_charlie);
  EXPECT_EQ(read_file(transit_path(default_host(), kBravo, kCharlie)), "C");
  EXPECT_EQ(read_file(routed_list_path(default_host(), kBravo, kCharlie)), "LLLLLL");
  EXPECT_EQ(read_file(transit_path(default_host(), kBravo, kDelta)), for_delta + "D");
  EXPECT_TRUE(saved_flags(kBravo) & kNodeRouteMail);
  EXPECT_EQ(the_call().store_depth, 0);
  std::vector<std::string> names;
  list_directory(default_host().netcfg.net_dir().empty() ? "." : default_host().netcfg.net_dir(), names);
  for (const auto& n : names) EXPECT_NE(n.rfind(".kvn-send-", 0), 0u) << n << " left taken";
}

// The host lists a letter (as kvnhost mail does) while the routed list goes out: it is not in this
// batch, stays listed alone with the mark set, and goes in the next call, once.
TEST_F(SendRouteTest, LetterListedWhileTheListGoesOutGoesInTheNextCall) {
  list_for_charlie("first");
  MsgLoc late = store_for_charlie("late");
  std::string list = routed_list_path(default_host(), kBravo, kCharlie);
  EXPECT_EQ(take_one([&] {
              MailWay way;
              way.hop = kBravo;
              way.dest = kCharlie;
              way.routed = true;
              hostkit_queue_mail(way, late);
            }),
            "first ");
  ASSERT_TRUE(file_exists(list));
  EXPECT_EQ(read_file(list), locator(late));
  EXPECT_TRUE(saved_flags(kBravo) & kNodeRouteMail);
  EXPECT_EQ(take_one(nullptr), "late ");
  EXPECT_FALSE(file_exists(list));
  EXPECT_FALSE(saved_flags(kBravo) & kNodeRouteMail);
}

TEST_F(SendRouteTest, TheLastDestinationWithFilesDecidesTheFlag) {
  write_file(transit_path(default_host(), kBravo, kCharlie), net_message("Cee", "Bea", "refused"));
  write_file(transit_path(default_host(), kBravo, kDelta), net_message("Dee", "Bea", "taken"));
  auto seen = run({0, 1});
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(file_exists(transit_path(default_host(), kBravo, kCharlie)));
  EXPECT_FALSE(file_exists(transit_path(default_host(), kBravo, kDelta)));
  EXPECT_FALSE(saved_flags(kBravo) & kNodeRouteMail);
}

// Bravo refuses Charlie as unknown call after call, day after day on the fake calendar: the
// sysop is told once a day, and once the set time is over the letters go back to their authors,
// the local one in the mailbox, the one from Bravo as routed mail to it, and leave the list and
// the transit file; the next call takes that notice to Bravo.
TEST_F(SendRouteTest, HopRefusingADestinationIsToldOnceADayThenTheLettersGoBack) {
  default_host().netconfig.route_bounce_days = 3;
  refusal = "Charlie (15550300) unknown";
  fake_wall_clock_enable(WallTime{2026, 12, 24, 10, 0, 0, 0});
  constexpr uint32_t kDay = 864000;
  list_for_charlie("from the list");
  write_file(transit_path(default_host(), kBravo, kCharlie), net_message("Cee", "Bea", "in transit"));
  const std::string told = "40:Routed mail for Charlie refused by Bravo: unknown there";
  auto notices = [&] { return count_of(netlog(), told); };
  // Two calls a day, each refused for the list and the transit file: one notice a day, and
  // everything still waits, until the set time is over.
  for (int day = 0; day < 3; ++day) {
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(run({0, 0}), (std::vector<std::string>{"9:1-555-0300", "9:1-555-0300"})) << day;
      EXPECT_TRUE(file_exists(routed_list_path(default_host(), kBravo, kCharlie)));
      EXPECT_TRUE(file_exists(transit_path(default_host(), kBravo, kCharlie)));
      EXPECT_TRUE(saved_flags(kBravo) & kNodeRouteMail);
    }
    EXPECT_EQ(notices(), day + 1);
    EXPECT_TRUE(file_exists(net_path(default_host(), kRefusedFile)));
    fake_clock_advance_tenths(kDay);
  }
  // The third day after the first refusal: this call's refusals send the letters back.
  EXPECT_EQ(run({0, 0}).size(), 2u);
  EXPECT_EQ(notices(), 3);
  EXPECT_EQ(the_call().node.index, kBravo);
  EXPECT_FALSE(file_exists(routed_list_path(default_host(), kBravo, kCharlie)));
  EXPECT_FALSE(file_exists(transit_path(default_host(), kBravo, kCharlie)));
  EXPECT_FALSE(file_exists(net_path(default_host(), kRefusedFile)));
  auto ann = mailbox(kAnn);
  ASSERT_EQ(ann.size(), 1u);
  EXPECT_EQ(ann[0].text, "Your message to Cee@Charlie was rejected because the destination is unknown to Bravo.");
  EXPECT_EQ(ann[0].author, "KVNe KVNnetworker");
  // Bea's notice waits for Bravo, its own destination.
  NetFile f;
  ASSERT_TRUE(open_net_file(f, transit_path(default_host(), kBravo, kBravo)));
  ASSERT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 1);
  EXPECT_STREQ(default_host().msgbuf.to, "Bea");
  EXPECT_STREQ(default_host().msgbuf.orig_id, "1-555-0100");
  EXPECT_STREQ(default_host().msgbuf.text, "Your message to Cee@Charlie was rejected because the destination is unknown to Bravo.");
  close_net_file(f);
  EXPECT_TRUE(saved_flags(kBravo) & kNodeRouteMail);
  EXPECT_TRUE(has_line(netlog(), "40:Routed mail for Charlie sent back: unknown to Bravo"));
  // The next call: only the notice goes, to Bravo, and nothing waits any more.
  EXPECT_EQ(run({1}), std::vector<std::string>{"9:1-555-0200"});
  EXPECT_NE(got(0).find("destination is unknown to Bravo."), std::string::npos);
  EXPECT_FALSE(file_exists(transit_path(default_host(), kBravo, kBravo)));
  EXPECT_FALSE(saved_flags(kBravo) & kNodeRouteMail);
  EXPECT_EQ(notices(), 3);
}

// The hop's side: an unknown destination offered call after call is an Aide notice the first time
// each day, for each destination on its own.
TEST_F(RouteTest, UnknownDestinationIsToldOnceADayForEach) {
  fake_clock_enable(WallTime{2026, 12, 24, 10, 0, 0, 0});
  constexpr uint32_t kDay = 864000;
  EXPECT_TRUE(first_unknown_today(default_host(), "99990000"));
  EXPECT_FALSE(first_unknown_today(default_host(), "99990000"));
  EXPECT_FALSE(first_unknown_today(default_host(), "99990000"));
  EXPECT_TRUE(first_unknown_today(default_host(), "FAR9"));
  EXPECT_FALSE(first_unknown_today(default_host(), "far9"));  // reduced ids compare without regard to case
  fake_clock_advance_tenths(kDay / 2);
  EXPECT_FALSE(first_unknown_today(default_host(), "FAR9"));
  fake_clock_advance_tenths(kDay);
  EXPECT_TRUE(first_unknown_today(default_host(), "FAR9"));
  EXPECT_FALSE(first_unknown_today(default_host(), "FAR9"));
  // Yesterday's records went with today's first: the file holds today's alone.
  EXPECT_EQ(read_bytes(net_path(default_host(), kUnknownFile)).size(), 22u);
  EXPECT_TRUE(first_unknown_today(default_host(), "99990000"));
  EXPECT_EQ(read_bytes(net_path(default_host(), kUnknownFile)).size(), 44u);
}

TEST_F(SendRouteTest, NothingWaitingIsLoggedAndClearsTheFlag) {
  EXPECT_TRUE(run({}).empty());
  EXPECT_EQ(netlog().back(), "33:000*.r?l");
  EXPECT_FALSE(saved_flags(kBravo) & kNodeRouteMail);
}

}  // namespace
}  // namespace kvn::test

namespace kvn::test {
namespace {

// A caller that sends its routed batches one after another, each only when its command is
// accepted, and notes each reply ("1:" or "0:TEXT") in `notes`, a line each.
struct RoutedBatch {
  std::string id, name, bytes;
};

std::vector<std::string> route_batches(RouteTest& t, const std::string& caller_id,
                                       const std::string& caller_name,
                                       const std::vector<RoutedBatch>& batches) {
  std::string notes = t.scratch.file("peer-notes.txt");
  write_file(notes, "");
  std::string batch_file = t.scratch.file("batch.bin");
  pid_t pid = fork_peer([&] {
    std::string id = caller_id + '\0' + caller_name + '\0';
    send_start(test::the_call().xfer);
    send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(id.data()), id.size());
    send_finish(test::the_call().xfer);
    std::string text;
    for (const RoutedBatch& b : batches) {
      compose_cmd_fixed(test::the_call(), NET_ROUTE_MAIL, b.id.c_str(), b.name.c_str());
      bool ok = send_net_cmd(test::the_call(), true, kFixedCmdLength);
      text += std::to_string(test::the_call().cmd_buf[0]) + ":" + reply_text(test::the_call());
      if (ok) {
        write_file(batch_file, b.bytes);
        if (!send_file(test::the_call().xfer, batch_file)) text += ":send failed";
      }
      text += "\n";
      write_file(notes, text);
    }
    send_net_cmd(test::the_call(), false, compose_cmd(test::the_call(), NET_END));
  });
  {
    CaptureStdout capture(t.scratch.file("console.txt"));
    Call& call = test::the_call();
    answer_net_call(call);
  }
  wait_peer(pid);
  return pieces_ended_by(read_file(notes), '\n');
}

using Replies = std::vector<std::string>;

// A batch of 1536 bytes once sent by blocks of 128: one letter of its own.
std::string letter(RouteTest& t, int n) {
  std::string text = "letter " + std::to_string(n) + " " + std::string(1300, 'x');
  std::string m = t.net_message("Cee", "Bea", text);
  return m + std::string(1536 - m.size(), '\x1a');
}

// The attack: a caller not in the node table sends batch after batch of routed mail for a known
// node. Before, ten batches of 267 KB grew the transit file to 2.6 MB and filled a 3 MB disk.
// Now the transit mail held stops at the limit for unknown callers, each refusal saying why.
TEST_F(RouteTest, TransitFloodFromAnUnknownCallerStopsAtItsLimit) {
  parse_netconfig(default_host(), "#transit-unknown 3\n");
  std::vector<RoutedBatch> flood;
  for (int i = 0; i < 10; ++i) flood.push_back({"1-555-0300", "Charlie", letter(*this, i)});
  Replies peer = route_batches(*this, "9-999-9999", "Stranger", flood);
  Replies expected{"1:", "1:"};
  expected.resize(10, "0:Too much mail held for Charlie");
  EXPECT_EQ(peer, expected);
  EXPECT_EQ(read_file(transit_path(default_host(), kCharlie, kCharlie)).size(), 3072u);
  EXPECT_TRUE(has_line(netlog(), "40:Too much mail held for Charlie (3 of 3 KB, from Stranger)"));
}

// A known caller has the higher limits: per destination (under every next hop) and in all.
TEST_F(RouteTest, TransitLimitsPerDestinationAndInAllForAKnownCaller) {
  parse_netconfig(default_host(), "#transit-unknown 1\n#transit-limit 3\n#transit-total 6\n");
  Replies peer = route_batches(*this, "1-555-0200", "Bravo",
                               {{"1-555-0300", "Charlie", letter(*this, 1)},
                                {"1-555-0300", "Charlie", letter(*this, 2)},
                                {"1-555-0300", "Charlie", letter(*this, 3)},
                                {"1-555-0400", "Delta", letter(*this, 4)},
                                {"1-555-0400", "Delta", letter(*this, 5)},
                                {"1-555-0200", "Bravo", letter(*this, 6)}});
  EXPECT_EQ(peer, (Replies{"1:", "1:", "0:Too much mail held for Charlie", "1:", "1:",
                           "0:Too much mail held here"}));
  EXPECT_EQ(read_file(transit_path(default_host(), kCharlie, kCharlie)).size(), 3072u);
  EXPECT_EQ(read_file(transit_path(default_host(), kBravo, kDelta)).size(), 3072u);  // Delta goes via Bravo
  EXPECT_FALSE(file_exists(transit_path(default_host(), kBravo, kBravo)));
}

// A small disk: below the reserve no receipt of any kind starts, so the table file and the
// duplicate table can still be written back; above it a receipt may not eat into it.
TEST_F(RouteTest, NoReceiptStartsBelowTheSpaceReserveNorGoesIntoIt) {
  parse_netconfig(default_host(), "#space-reserve 100\n");
  fake_free_space_set(100 * 1024 - 1);
  std::string notes = scratch.file("peer-notes.txt");
  write_file(notes, "");
  pid_t pid = fork_peer([&] {
    std::string id = std::string("1-555-0200") + '\0' + "Bravo" + '\0';
    send_start(test::the_call().xfer);
    send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(id.data()), id.size());
    send_finish(test::the_call().xfer);
    std::string text;
    auto note = [&] {
      text += std::to_string(test::the_call().cmd_buf[0]) + ":" + reply_text(test::the_call()) + "\n";
      write_file(notes, text);
    };
    send_net_cmd(test::the_call(), true, compose_cmd(test::the_call(), NET_MAIL));
    note();
    send_net_cmd(test::the_call(), true, compose_cmd_fixed(test::the_call(), NET_ROUTE_MAIL, "1-555-0300", "Charlie"));
    note();
    send_net_cmd(test::the_call(), true, compose_cmd(test::the_call(), NET_ROOM, "Lobby"));
    note();
    send_net_cmd(test::the_call(), true, compose_send_file(test::the_call(), NET_SEND_FILE, "a.txt", 10));
    note();
    send_net_cmd(test::the_call(), true, compose_send_file(test::the_call(), NET_SEND_FILE_PROTO, "b.txt", 10));
    note();
    send_net_cmd(test::the_call(), false, compose_cmd(test::the_call(), NET_END));
  });
  {
    CaptureStdout capture(scratch.file("console.txt"));
    Call& call = test::the_call();
    answer_net_call(call);
  }
  wait_peer(pid);
  fake_free_space_clear();
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "0:Not enough disk space\n";
  EXPECT_EQ(read_file(notes), expected);
  std::vector<std::string> names;
  list_directory(default_host().netcfg.net_dir(), names);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"netconfg.inp", "netlog.sys"}));
  EXPECT_TRUE(has_line(netlog(), "40:Disk space down to the reserve (99 KB free): command 1 refused"));

  // 3000 bytes above the reserve: a batch that would need more is stopped half-way (the sender
  // keeps it), and nothing of it stays.
  close_host();
  open_host(host);
  set_console_stream(quiet);
  parse_netconfig(default_host(), "#space-reserve 100\n");
  fake_free_space_set(100 * 1024 + 3000);
  std::string big = letter(*this, 1) + letter(*this, 2) + letter(*this, 3);
  Replies peer = route_batches(*this, "1-555-0200", "Bravo", {{"1-555-0300", "Charlie", big}});
  fake_free_space_clear();
  EXPECT_EQ(peer, Replies{"1::send failed"});
  EXPECT_FALSE(file_exists(transit_path(default_host(), kCharlie, kCharlie)));
  EXPECT_TRUE(has_line(netlog(), "40:net/.kvn-rcv-routed: no room for more than 1500 bytes, stopped"));
}

}  // namespace
}  // namespace kvn::test
