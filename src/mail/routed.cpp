// Routed mail on both sides of a call: what this node carries on for others, and what a caller
// hands to it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/callstate.h"
#include "common/host.h"
#include "common/lists.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/space.h"
#include "common/tables.h"
#include "common/text.h"
#include "mail/delivered.h"
#include "mail/mail.h"
#include "mail/refused.h"
#include "mail/route.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "common/nodes.h"
#include "platform/platform.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr int kMailRoom = 1;
constexpr size_t kIdMax = 19;
// Where a routed batch is received before it joins its transit file; hidden, like every work
// file of a receipt, and removed at start when a killed run left it.
constexpr const char* kRoutedWorkFile = ".kvn-rcv-routed";

void set_route_mail(NodeRecord& node, bool on) {
  uint16_t flags = node.flags();
  node.set_flags(on ? flags | kNodeRouteMail : flags & ~kNodeRouteMail);
}

// NET_ROUTE_MAIL for destination `dest`; `node` is the node called, current again afterwards.
LineResult announce(Call& call, Host& host, int node, int dest) {
  load_node(host, call.node, dest);
  std::string id = call.node.rec.id(), name = call.node.rec.name();
  load_node(host, call.node, node);
  LineResult sent = send_net_cmd(call, true, compose_cmd_fixed(call, NET_ROUTE_MAIL, id.c_str(), name.c_str()));
  if (!sent) netlog_event(host, kEvText, "Route mail reply bad (%s)!", reply_text(call));
  return sent;
}

// What became of one destination's files in a call.
struct DestState {
  bool found = false;    // a list or a transit file was there
  bool unknown = false;  // the hop refused the destination as unknown to it
  bool left = false;     // letters were listed while the list went out: they wait for the next call
  bool list_gone = false;  // no list was there, or it went out and is removed
};

// NET_ROUTE_MAIL for `dest`, noting a refusal for an unknown destination.
bool offer(Call& call, Host& host, int node, int dest, DestState& st) {
  LineResult sent = announce(call, host, node, dest);
  if (sent) return true;
  // A refusal that came is the hop's word even when the line drops right after it.
  if (sent.status == LineStatus::refused && refused_as_unknown(reply_text(call))) st.unknown = true;
  return false;
}

// The routed-mail list for (node, dest), sent from `list`; false when it was there and did not go
// out whole.
bool send_routed_list(Call& call, Host& host, int node, int dest, const std::string& list, DestState& st) {
  // The list as read here goes out; what the host lists meanwhile stays for the next call.
  std::vector<uint8_t> records;
  if (!read_list(list, records)) {
    st.list_gone = true;
    return true;
  }
  st.found = true;
  netlog_event(host, kEvRouteMailSendStart);
  bool sent = offer(call, host, node, dest, st) && send_start(call.xfer);
  int letters = sent ? send_mail_records(host, records, transfer_sink(call.xfer)) : 0;
  if (!sent || send_finish(call.xfer) != 1) return false;
  report_moved(host, Moved::letters, true, static_cast<uint64_t>(letters));
  st.left = drop_sent(list, records) != ListLeft::none;
  st.list_gone = !st.left;
  return true;
}

// The transit file for (node, dest), sent from `transit`; false when it was there and did not go
// out whole.
bool send_transit(Call& call, Host& host, int node, int dest, const std::string& transit, DestState& st) {
  if (!file_exists(transit)) return true;
  st.found = true;
  netlog_event(host, kEvRouteMailSendStart);
  if (!offer(call, host, node, dest, st) || !send_file(call.xfer, transit)) return false;
  remove_file(transit);
  return true;
}

// Work files of a line holding routed files it sends: taken out of the way of the other lines for
// the transfers, so that a batch another line holds for the same hop meanwhile starts a new file
// instead of growing one this line then removes as sent.
constexpr const char* kTakenPrefix = ".kvn-send-";

// A taken file goes back to its place; what was held or listed there meanwhile follows it.
void put_back(Host& host, const std::string& taken, const std::string& place) {
  if (file_exists(taken) && !put_back_list(taken, place)) {
    netlog_event(host, as_notice(kEvText), "can't put %s back", taken.c_str());
  }
}

// The routed files of one hop a line sends from: with several lines those taken into the line's
// own work files, put back when the call ends without sending them; with one the files themselves.
class RoutedFiles {
 public:
  RoutedFiles(Call& call, Host& host, int node) : call_(call), host_(host), node_(node) {
    taking_ = call.store_begin != nullptr;
    if (!taking_) return;
    StoreTurn turn(call);
    for (int d = 0; d < host.netcfg.node_count(); ++d) {
      for (const std::string& name : {routed_list_name(node, d), transit_name(node, d)}) {
        // Under the list's lock, as the host appends to a routed-mail list.
        if (file_exists(net_path(host, name))) take_list(net_path(host, name), work_path(host, kTakenPrefix + name));
      }
    }
  }
  ~RoutedFiles() {
    if (!taking_) return;
    StoreTurn turn(call_);
    for (int d = 0; d < host_.netcfg.node_count(); ++d) put_back_dest(d);
  }
  RoutedFiles(const RoutedFiles&) = delete;
  RoutedFiles& operator=(const RoutedFiles&) = delete;

  std::string list(int dest) { return from(routed_list_name(node_, dest)); }
  std::string transit(int dest) { return from(transit_name(node_, dest)); }
  // Within a turn: what was not sent for `dest` is in its place again.
  void put_back_dest(int dest) {
    if (!taking_) return;
    for (const std::string& name : {routed_list_name(node_, dest), transit_name(node_, dest)}) {
      put_back(host_, work_path(host_, kTakenPrefix + name), net_path(host_, name));
    }
  }

 private:
  std::string from(const std::string& name) { return taking_ ? work_path(host_, kTakenPrefix + name) : net_path(host_, name); }
  Call& call_;
  Host& host_;
  int node_;
  bool taking_ = false;
};

}  // namespace

void put_back_taken_routed(Host& host) {
  std::vector<std::string> names;
  std::string dir = host.line_dir.empty() ? host.netcfg.net_dir() : host.line_dir;
  list_directory(dir.empty() ? "." : dir, names);
  std::string prefix = kTakenPrefix;
  for (const auto& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
    put_back(host, make_path(dir, name), net_path(host, name.substr(prefix.size())));
  }
}

bool routed_work_for(Host& host, int node) {
  for (int d = 0; d < host.netcfg.node_count(); ++d) {
    if (file_exists(routed_list_path(host, node, d)) || file_exists(transit_path(host, node, d))) return true;
  }
  return false;
}

namespace {

std::string cut(const char* s) { return std::string(s, strnlen(s, kIdMax)); }

// The letters of a received batch that were not held for `dest` before, as they came; all of
// `batch` when none was (the transit file then grows by the batch as received).
std::vector<uint8_t> new_letters(const Call& call, Host& host, const std::vector<uint8_t>& batch, const std::string& dest) {
  DeliveredLetters held;
  held.load(host);
  NetFile f;
  net_file_from_bytes(f, batch);
  std::vector<uint8_t> raw, fresh;
  f.capture = &raw;
  int letters = 0, again = 0;
  std::string channel = "R" + normalize_id(dest);
  for (; read_net_msg(host, f, host.msgbuf); raw.clear()) {
    ++letters;
    uint64_t digest = letter_digest(channel, raw);
    int reason = 0;
    if (held.seen(digest, reason)) {
      ++again;
      continue;
    }
    held.add(host, digest, 0);
    fresh.insert(fresh.end(), raw.begin(), raw.end());
  }
  if (!again) return batch;
  netlog_event(host, kEvText, "%d of %d letters from %s held before, not again", again, letters,
               call.node_name.empty() ? "?" : call.node_name.c_str());
  return fresh;
}

long long size_or_zero(const std::string& path) {
  PathInfo info = path_info(path, false);
  return info.regular ? info.size : 0;
}

// Bytes of transit mail held for `dest` (under every next hop) and in all.
struct TransitHeld {
  uint64_t for_dest = 0, in_all = 0;
};

TransitHeld transit_held(Host& host, int dest) {
  TransitHeld held;
  for (int hop = 0; hop < host.netcfg.node_count(); ++hop) {
    held.for_dest += static_cast<uint64_t>(size_or_zero(transit_path(host, hop, dest)));
  }
  std::vector<std::string> names;
  std::string dir = host.netcfg.net_dir();
  list_directory(dir, names);
  for (const auto& name : names) {
    size_t dot = name.size() >= 4 ? name.size() - 4 : 0;
    if (dot == 0 || !equal_nocase(name.c_str() + dot, ".rtl")) continue;
    if (name.find_first_not_of("0123456789") != dot) continue;
    held.in_all += static_cast<uint64_t>(size_or_zero(make_path(dir, name)));
  }
  return held;
}

// What a batch for `dest` may add to the transit mail held: 0, with the refusal sent, when a
// limit is reached already. A caller not in the node table has the lower limit of its own.
uint64_t transit_room(Call& call, Host& host, int dest, const std::string& dest_name, bool stranger) {
  uint64_t per_dest = configured_bytes(host, SizeSetting::transit_limit);
  uint64_t in_all = configured_bytes(host, SizeSetting::transit_total);
  if (stranger) {
    uint64_t lower = configured_bytes(host, SizeSetting::transit_unknown);
    per_dest = std::min(per_dest, lower);
    in_all = std::min(in_all, lower);
  }
  TransitHeld held = transit_held(host, dest);
  char text[80];
  if (held.for_dest >= per_dest) {
    std::snprintf(text, sizeof text, "Too much mail held for %s", dest_name.c_str());
  } else if (held.in_all >= in_all) {
    std::snprintf(text, sizeof text, "Too much mail held here");
  } else {
    return std::min(per_dest - held.for_dest, in_all - held.in_all);
  }
  send_net_reply(call, 0, text);
  netlog_event(host, as_notice(kEvText), "%s (%llu of %llu KB, from %s)", text,
               static_cast<unsigned long long>(held.for_dest >= per_dest ? held.for_dest : held.in_all) / 1024,
               static_cast<unsigned long long>(held.for_dest >= per_dest ? per_dest : in_all) / 1024,
               call.node_name.empty() ? "?" : call.node_name.c_str());
  return 0;
}

// Appends the batch to the transit file (hop, dest) and marks the hop. The batch is received
// beside it first, so a failed receipt leaves the transit file as it was; it may take half the
// space above the disk's reserve, since its letters are then written again into the transit file.
void hold_for(Call& call, Host& host, int hop, int dest, bool stranger) {
  std::string transit = transit_path(host, hop, dest);
  std::string incoming = work_path(host, kRoutedWorkFile);
  load_node(host, call.node, dest);
  uint64_t room = transit_room(call, host, dest, call.node.rec.name(), stranger);
  if (room == 0) return;
  room = std::min(room, receipt_allowance(host, incoming) / 2);
  std::vector<uint8_t> batch;
  // Received outside the turn: the other lines store meanwhile; the batch joins its transit file
  // in the turn after.
  bool got = rcv_block_file(call.xfer, incoming, [&call](bool opened) { receive_reply(call, opened); }, room) && read_whole_file(incoming, batch);
  StoreTurn turn(call);
  if (got) {
    load_node(host, call.node, dest);
    std::vector<uint8_t> fresh = new_letters(call, host, batch, call.node.rec.id());
    append_to_transit(host, transit, fresh);
  }
  remove_file(incoming);
  load_node(host, call.node, hop);
  set_route_mail(call.node.rec, true);
  save_node(host, call.node, hop);
}

}  // namespace

bool append_to_transit(Host& host, const std::string& transit, const std::vector<uint8_t>& letters) {
  int fd = open_with_retries(transit, OpenMode::update);
  if (fd < 0) fd = open_with_retries(transit, OpenMode::create);
  long long end = fd < 0 ? -1 : file_size(fd);
  bool ok = end >= 0 && write_exact_at(fd, static_cast<uint64_t>(end), letters.data(), letters.size());
  if (!ok && end >= 0) truncate_file(fd, static_cast<uint64_t>(end));
  close_file(fd);
  if (!ok) netlog_event(host, as_notice(kEvText), "can't write %s", transit.c_str());
  return ok;
}

// With several lines the transfers run outside the turns: the files to send are taken first, and
// what a destination's sending changes (files not sent put back, accepted or refused) is one turn.
void send_route_mail(Call& call, Host& host) {
  int node = call.node.index;
  RoomVisit mail_room(host, kMailRoom);
  RoutedFiles files(call, host, node);
  bool anything_found = false, anything_done = false, sent_back = false, route_mail = false, left = false;
  std::vector<int> gone;  // destinations whose list was not there or went out whole
  for (int d = 0; d < host.netcfg.node_count(); ++d) {
    DestState st;
    bool ok = send_routed_list(call, host, node, d, files.list(d), st);
    if (st.list_gone) gone.push_back(d);
    ok = send_transit(call, host, node, d, files.transit(d), st) && ok;
    if (!st.found) continue;
    anything_found = true;
    left = left || st.left;
    StoreTurn turn(call);
    files.put_back_dest(d);
    if (ok) {
      netlog_event(host, kEvRouteMailDone);
      anything_done = true;
      hop_accepted(host, node, d);
    } else if (st.unknown && hop_refused(host, call.node, node, d)) {
      ok = true;  // the letters went back to their authors: nothing waits for this destination
      sent_back = true;
    }
    route_mail = !ok;  // the last destination that had files decides
  }
  StoreTurn turn(call);
  if (anything_found) set_route_mail(call.node.rec, route_mail);
  // Notices sent back by way of this node wait in a transit file of its own.
  if (sent_back && routed_work_for(host, node)) set_route_mail(call.node.rec, true);
  if (!anything_done) netlog_event(host, kEvOpenFailed, "%03d*.r?l", node);
  // No list or transit file waits at all: nothing is due for the node any more.
  if (!anything_found) set_route_mail(call.node.rec, false);
  // Several lines: another may have held a batch for this node during the transfers.
  if (call.store_begin && routed_work_for(host, node)) set_route_mail(call.node.rec, true);
  // Letters the host listed for the node during the exchange wait for the next call: in a list
  // that was left with them, or in one made since this exchange passed its destination.
  for (int d : gone) left = left || file_exists(routed_list_path(host, node, d));
  if (left) set_route_mail(call.node.rec, true);
  save_node(host, call.node, node);
}

void rcv_route_mail(Call& call, Host& host) {
  int was = call.node.index;
  std::string dest_id = cut(cmd_arg(call, 0));
  std::string dest_name = cut(cmd_arg(call, 1));
  std::string reduced = normalize_id(dest_id);
  if (equal_nocase(reduced.c_str(), normalize_id(host.cfg.node_id()).c_str())) {
    netlog_event(host, as_notice(kEvText), "%s", "Getting route mail for us");
    if (rcv_mail(call, host)) {
      StoreTurn turn(call);
      deliver_mail(host, call.mail, false);
    }
  } else if (int hop = route_lookup(host, call.node, reduced); hop != -1) {
    std::string hop_name = call.node.rec.name();
    int dest = find_node(host, call.node, dest_id);
    if (dest == -1) {
      send_net_reply(call, 0, "Nope");
    } else {
      netlog_event(host, as_notice(kEvText), "Getting route mail for %s (going via %s)", call.node.rec.name().c_str(),
                   hop_name.c_str());
      hold_for(call, host, hop, dest, was == -1);
    }
  } else if (int dest = find_node(host, call.node, dest_id); dest != -1) {
    netlog_event(host, as_notice(kEvText), "Getting direct route mail for %s", call.node.rec.name().c_str());
    hold_for(call, host, dest, dest, was == -1);
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "%s (%s) unknown", dest_name.c_str(), reduced.c_str());
    send_net_reply(call, 0, text);
    // A caller offers it again at every call: the sysop is told once a day.
    StoreTurn turn(call);
    netlog_event(host, first_unknown_today(host, reduced) ? as_notice(kEvBadRouteMail) : kEvBadRouteMail, "%s", text);
  }
  load_node(host, call.node, was);
}

}  // namespace kvn
