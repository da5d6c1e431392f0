// kvnhost post, mail, list, mailbox and check: the message base seen as the host BBS sees it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "common/text.h"
#include "common/terminal_text.h"
#include "common/timekeeping.h"
#include "msgbase/archive.h"
#include "msgbase/msgfile.h"
#include "msgbase/userlog.h"
#include "msgbase/notice.h"
#include "msgbase/store.h"
#include "msgbase/verify.h"
#include "platform/platform.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_io.h"
#include "tools/hostkit/hostkit_mail.h"
#include "tools/kvnhost.h"

namespace kvn {
namespace {

// Stores messages into the host's message and mail files, prints them back, and checks those files
// against the tables and lists that point into them. Each command does its work inside a
// hostkit_edit or hostkit_view callback, with an OpenBase holding the files open for just that
// long. The steps share the buffers of default_host(): read_room loads roombuf, fill_local builds
// msgbuf from it, msg_store writes the message and msg_link enters it in its lists, so that order
// must be kept. The checks gather problems as text and throw once at the end, so one run reports
// as much as it can.
constexpr int kMailRoom = 1;

// The host files the message base uses, open for the length of one command.
class OpenBase {
 public:
  // The console stream goes to stderr while the base is open, so that console output does not mix
  // with what a command prints on stdout. The descriptors are put straight into default_host(),
  // where the message base functions look for them.
  explicit OpenBase(bool write) {
    set_console_stream(stderr);
    msgbase_reset(default_host());
    notice_reset(default_host());
    set_notice_sink(default_host(), aide_notice);  // as in the networker: notices go to the Aide room
    OpenMode mode = write ? OpenMode::update : OpenMode::read;
    open(default_host().msgs.fd, kMsgFile, mode);
    open(default_host().mail.fd, kMailFile, mode);
    open(default_host().files.room, kRoomFile, mode);
    open(default_host().files.log, kLogFile, mode);
  }
  // Each OpenBase is a local of the callback it serves, so this runs before control returns to
  // hostkit_edit or hostkit_view, also when a HostKitError leaves the callback. It undoes the
  // constructor's settings: files closed, no notice sink, console back on stdout.
  ~OpenBase() {
    close_file(default_host().msgs.fd);
    close_file(default_host().mail.fd);
    close_file(default_host().files.room);
    close_file(default_host().files.log);
    set_notice_sink(default_host(), nullptr);
    set_console_stream(stdout);
  }

 private:
  static void open(int& fd, const char* name, OpenMode mode) {
    // A negative descriptor means that the retries did not help either; errno then gives the
    // reason shown to the user.
    fd = open_with_retries(name, mode);
    if (fd < 0)
      throw HostKitError(std::string("cannot open ") + name + ": " + std::strerror(errno));
  }
};

// Returns the text to store, unchanged, or throws. A lone "-" stands for all of standard input,
// and the checks below apply to both sources alike.
std::string message_text(const std::string& arg) {
  std::string text = arg;
  if (arg == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // One byte of the field is kept for the terminating NUL, so a text of exactly kTextSize bytes is
  // already refused.
  if (text.size() >= MessageRecord::kTextSize) {
    throw HostKitError("the text is too long (at most " +
                       std::to_string(MessageRecord::kTextSize - 1) + " bytes)");
  }
  // fill_local copies the text as a C string, which would silently cut it at an embedded NUL.
  if (text.find('\0') != std::string::npos) throw HostKitError("the text holds a NUL byte");
  // Blanks and line ends alone count as empty, and so does standard input that ends at once. The
  // text is only tested here, not trimmed.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw HostKitError("the text is empty: give TEXT, or - and the text on standard input");
  }
  return text;
}

// Builds msgbuf for a message written on this host. The room must have been read first, since its
// name is taken from roombuf. Clearing comes first, so nothing is left over from an earlier
// message; callers add the recipient and origin fields afterwards, because a later call would wipe
// them.
void fill_local(const std::string& author, const std::string& text) {
  clear_message(default_host().msgbuf);
  copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, author.c_str());
  copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, text.c_str());
  copy_cstr(default_host().msgbuf.room, sizeof default_host().msgbuf.room, default_host().roombuf.name().c_str());
  DateTime t = now();
  default_host().msgbuf.date = today();
  default_host().msgbuf.time = time_code(t.hour, t.minute, t.second);
}

// Arguments of both post and mail; post leaves `to` and `via` empty. As `text` starts as "-",
// leaving TEXT out reads standard input.
struct PostArgs {
  std::string room, author, to, via, text = "-";
};

// The arguments are checked before hostkit_edit is entered, so a bad author, text or room ends the
// command before the host's files are opened for update.
void post(const KvnhostContext& ctx, const PostArgs& a) {
  hostkit_check_length("author", a.author, MessageRecord::kNameSize);
  std::string text = message_text(a.text);
  int room = hostkit_find_room(ctx.dir, a.room);
  if (room < 0) throw HostKitError("no room " + a.room);
  // A message posted here would have no recipient and reach no mailbox, so the Mail room is
  // refused.
  if (room == kMailRoom) throw HostKitError("mail goes to a user: use kvnhost mail");
  uint32_t number = 0;
  hostkit_edit(ctx.dir, [&] {
    OpenBase base(true);
    read_room(default_host(), room);
    fill_local(a.author, text);
    // A message that may travel carries this node's id as its origin.
    copy_cstr(default_host().msgbuf.orig_id, sizeof default_host().msgbuf.orig_id, default_host().cfg.node_id().c_str());
    if (!msg_store(default_host(), cur_file(default_host()), default_host().msgbuf)) throw HostKitError(std::string(kMsgFile) + " cannot be stored into");
    // The null user and -1 say that no mailbox takes part: a room message is entered only in its
    // room's list.
    msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
    // Read after the store and before the pending notices go out, because a notice stored in the
    // Aide room could itself become the newest message.
    number = default_host().msgs.hdr.newest_msg();
    post_pending_notices(default_host());
  });
  std::printf("Posted message %u in %s\n", static_cast<unsigned>(number), a.room.c_str());
}

// Turns a user name into its log record number, ignoring case. Unlike hostkit_find_room, whose
// negative result callers must test, this throws when nothing matches, so a returned number can be
// used directly.
int find_user_number(const KvnhostContext& ctx, const std::string& name) {
  for (const auto& u : hostkit_users(ctx.dir)) {
    if (equal_nocase(u.name.c_str(), name.c_str())) return u.number;
  }
  throw HostKitError("no user " + name);
}

// Mail for USER@NODE_ID, as the host writes it: stored in the Mail room with this node as its
// origin (the author's mailbox keeps the sent copy), its locator in the list of the node that
// carries it, and that node's flag set.
void mail_for_node(const KvnhostContext& ctx, const PostArgs& a, const std::string& text) {
  // The last @ separates the parts, so a user name may hold one itself: "ann@home@12" gives user
  // "ann@home" and node "12". mail() calls this only when there is an @, so `at` is a valid
  // position.
  size_t at = a.to.rfind('@');
  std::string user = a.to.substr(0, at), node = a.to.substr(at + 1);
  if (user.empty() || node.empty()) throw HostKitError("the recipient must read USER@NODE_ID");
  hostkit_check_length("recipient", user, MessageRecord::kNameSize);
  int author = find_user_number(ctx, a.author);  // a local user: rejection notices go to them
  MailWay way;
  uint32_t number = 0;
  bool keep_copy = false;
  hostkit_edit(ctx.dir, [&] {
    // The way is settled before anything is stored; hostkit_queue_mail needs it once the message
    // has its number and sector.
    way = hostkit_mail_way(node, a.via);
    OpenBase base(true);
    read_room(default_host(), kMailRoom);
    UserLogRecord user_log;
    log_read(default_host(), user_log, author);
    // A full mailbox of the author does not stop the mail, it only costs the sent copy. In mail()
    // the mailbox is the recipient's, and there a full one is an error.
    keep_copy = mailbox_has_room(default_host(), user_log);
    fill_local(a.author, text);
    copy_cstr(default_host().msgbuf.to, sizeof default_host().msgbuf.to, user.c_str());
    copy_cstr(default_host().msgbuf.orig_id, sizeof default_host().msgbuf.orig_id, default_host().cfg.node_id().c_str());
    copy_cstr(default_host().msgbuf.nodeName, sizeof default_host().msgbuf.nodeName, default_host().cfg.node_name().c_str());
    if (!msg_store(default_host(), cur_file(default_host()), default_host().msgbuf)) throw HostKitError(std::string(kMailFile) + " cannot be stored into");
    // Where the store began: it reads the header afresh, and msg_link moves it on.
    uint16_t sector = default_host().mail.hdr.write_sector();
    // The log record and the user number go together: both are given when a sent copy is kept, and
    // neither otherwise.
    msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, keep_copy ? &user_log : nullptr, keep_copy ? author : -1);
    number = default_host().mail.hdr.newest_msg();
    // The queue holds a locator and not the message, so this must follow the store that gives the
    // number and sector their values.
    hostkit_queue_mail(way, MsgLoc{number, sector});
    post_pending_notices(default_host());
  });
  // Printed only after hostkit_edit has returned, so a failure inside it never announces a
  // message. The hop is named only for routed mail.
  std::printf("Mailed message %u to %s%s\n", static_cast<unsigned>(number), a.to.c_str(),
              way.routed ? (" via node " + std::to_string(way.hop)).c_str() : "");
  if (!keep_copy) std::printf("The mailbox of %s is full: no sent copy kept\n", a.author.c_str());
}

// An @ in the recipient picks the path to another node; anything else must be a local user. For
// local mail the author is only checked for length and need not be a user of this host.
void mail(const KvnhostContext& ctx, const PostArgs& a) {
  hostkit_check_length("author", a.author, MessageRecord::kNameSize);
  std::string text = message_text(a.text);
  if (a.to.find('@') != std::string::npos) return mail_for_node(ctx, a, text);
  if (!a.via.empty()) throw HostKitError("--via is for mail to another node (USER@NODE_ID)");
  int user = find_user_number(ctx, a.to);
  uint32_t number = 0;
  hostkit_edit(ctx.dir, [&] {
    OpenBase base(true);
    read_room(default_host(), kMailRoom);
    UserLogRecord user_log;
    log_read(default_host(), user_log, user);
    // Tested before msg_store, so that no message is written which its recipient's mailbox cannot
    // list.
    if (!mailbox_has_room(default_host(), user_log)) throw HostKitError("the mailbox of " + a.to + " is full");
    fill_local(a.author, text);
    // The name comes from the log record and not from the command line: the lookup ignores case,
    // so "--to ANN" is stored as "Ann" if the log has it so.
    copy_cstr(default_host().msgbuf.to, sizeof default_host().msgbuf.to, user_log.name().c_str());
    if (!msg_store(default_host(), cur_file(default_host()), default_host().msgbuf)) throw HostKitError(std::string(kMailFile) + " cannot be stored into");
    msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, &user_log, user);
    number = default_host().mail.hdr.newest_msg();
    post_pending_notices(default_host());
  });
  std::printf("Mailed message %u to %s\n", static_cast<unsigned>(number), a.to.c_str());
}

// Prints the messages of a locator list that are still in the file, oldest number first: number,
// origin node and source number, the archive header line, the text.
void print_messages(std::vector<MsgLoc> list) {
  // The list is this function's own copy, so sorting it leaves the caller's order alone. Mailbox
  // slots and room lists need not be in number order.
  std::sort(list.begin(), list.end(),
            [](const MsgLoc& x, const MsgLoc& y) { return x.number < y.number; });
  for (const MsgLoc& at : list) {
    // Number 0 marks an empty slot, and numbers below the oldest have left the file. With 50 as
    // the oldest, 0 and 49 are skipped and 50 is looked up. cur_file() goes by the room the caller
    // has read.
    if (at.number == 0 || at.number < cur_file(default_host()).hdr.oldest_msg()) continue;
    msg_find(cur_file(default_host()), default_host().msgbuf, at.number, at.sector);
    // msg_find leaves its result in msgbuf. If another number stands there, the locator is stale,
    // and printing would show the wrong message.
    if (default_host().msgbuf.msgNo != at.number) continue;
    // Where the message was written and its number there: what the duplicate table goes by.
    std::printf("#%u (origin %s, source %lu)%s\n%s\n\n", static_cast<unsigned>(at.number),
                default_host().msgbuf.orig_id[0] ? terminal_text(default_host().msgbuf.orig_id).c_str() : "none",
                static_cast<unsigned long>(default_host().msgbuf.srcId), terminal_text(archive_header_line(default_host(), default_host().msgbuf)).c_str(),
                terminal_text(default_host().msgbuf.text, true).c_str());
  }
}

// Prints the messages in the room's own locator list. The files are opened for reading only.
void list_room(const KvnhostContext& ctx, const std::string& name) {
  int room = hostkit_find_room(ctx.dir, name);
  if (room < 0) throw HostKitError("no room " + name);
  hostkit_view(ctx.dir, [&] {
    OpenBase base(false);
    read_room(default_host(), room);
    std::vector<MsgLoc> list;
    // A damaged count must not lead past the locator array: a count of 300 reads 256 entries.
    int count = std::min<int>(default_host().roombuf.msg_count(), RoomRecord::kMaxMsgs);
    for (int i = 0; i < count; ++i) list.push_back(default_host().roombuf.msg(i));
    print_messages(list);
  });
}

void list_mailbox(const KvnhostContext& ctx, const std::string& name) {
  int user = find_user_number(ctx, name);
  hostkit_view(ctx.dir, [&] {
    OpenBase base(false);
    // The locators come from the user's log record, but the Mail room must still be read so that
    // cur_file() gives print_messages the mail file.
    read_room(default_host(), kMailRoom);
    UserLogRecord u;
    log_read(default_host(), u, user);
    std::vector<MsgLoc> list;
    // Unused slots are passed along too; print_messages drops them by their number 0.
    for (int i = 0; i < UserLogRecord::kMailboxSlots; ++i) {
      list.push_back(MsgLoc{u.mail_number(i), u.mail_sector(i)});
    }
    print_messages(list);
  });
}

// Compares each room record with the room table, then its locators with the messages found in the
// message file. It overwrites roombuf as it goes.
void check_rooms(const BaseCheck& msgs, std::vector<std::string>& problems) {
  // The division counts whole records only, so a room whose record is cut short counts as not in
  // the file.
  long long rooms_on_disk = file_size(default_host().files.room) / static_cast<long long>(RoomRecord::kSize);
  for (int n = 0; n < default_host().cfg.maxrooms(); ++n) {
    std::string what = "room " + std::to_string(n);
    if (n >= rooms_on_disk) {
      problems.push_back(what + ": not in " + kRoomFile);
      continue;
    }
    read_room(default_host(), n);
    // The entry is built anew from the record and compared byte for byte with the one in the
    // table.
    if (default_host().roomtab[static_cast<size_t>(n)].b != hostkit::room_entry(default_host().roombuf).b) {
      problems.push_back(what + ": the room table entry is not in step with " + kRoomFile);
    }
    // The table comparison above covers every room on disk, but lists are checked only for rooms
    // in use. Mail is left out because its locators are in the mailboxes, which check_mailboxes
    // handles.
    if (!(default_host().roombuf.flags() & kRoomInUse) || n == kMailRoom) continue;
    what += " " + default_host().roombuf.name();
    if (default_host().roombuf.msg_count() > RoomRecord::kMaxMsgs) {
      problems.push_back(what + ": msg_count " + std::to_string(default_host().roombuf.msg_count()) +
                         " is beyond 256");
    }
    std::vector<MsgLoc> list;
    // A count that is too high has been reported above; the entries that do exist are still
    // checked.
    for (int i = 0; i < std::min<int>(default_host().roombuf.msg_count(), RoomRecord::kMaxMsgs); ++i) {
      list.push_back(default_host().roombuf.msg(i));
    }
    check_locators(msgs, list, true, what, problems);
  }
}

// Goes by the log table and not by the log file, so only users with an entry in use are checked.
void check_mailboxes(const BaseCheck& mail, std::vector<std::string>& problems) {
  long long users_on_disk =
      file_size(default_host().files.log) / static_cast<long long>(UserLogRecord::kSize);
  for (const LogTabEntry& e : default_host().logtab) {
    if (!e.in_use()) continue;
    int n = e.log_record();
    if (n >= users_on_disk) {
      problems.push_back("user " + std::to_string(n) + ": not in " + kLogFile);
      continue;
    }
    UserLogRecord u;
    log_read(default_host(), u, n);
    size_t slot = static_cast<size_t>(n);
    // The range test must come first, since it guards the access to user_names. A missing index
    // entry and a differing name are reported alike.
    if (slot >= default_host().user_names.size() || default_host().user_names[slot].name() != u.name()) {
      problems.push_back("user " + std::to_string(n) + " " + u.name() +
                         ": the user index is not in step with " + kLogFile);
    }
    std::vector<MsgLoc> list;
    for (int i = 0; i < UserLogRecord::kMailboxSlots; ++i) {
      list.push_back(MsgLoc{u.mail_number(i), u.mail_sector(i)});
    }
    check_locators(mail, list, false, "mailbox of " + u.name(), problems);
  }
}

// OpenBase does not hold the node file, so it is opened here. Failing to open it is recorded as a
// problem and not thrown, which keeps the findings already gathered.
void check_nodes(std::vector<std::string>& problems) {
  int fd = open_with_retries(kNodeFile, OpenMode::read);
  if (fd < 0) {
    problems.push_back(std::string("cannot open ") + kNodeFile);
    return;
  }
  for (int i = 0; i < default_host().netcfg.node_count(); ++i) {
    NodeRecord r;
    if (!read_exact_at(fd, static_cast<uint64_t>(i) * NodeRecord::kSize, r.data(), r.kSize)) {
      problems.push_back("node " + std::to_string(i) + ": not in " + kNodeFile);
      continue;
    }
    // Without a node table there is nothing to compare, and only the presence of the record is
    // checked.
    if (!default_host().netcfg.has_node_table()) continue;
    // The record is applied to a copy of the table entry. Whatever refresh_netnode does not set
    // stays equal, so a difference means that the record would change the entry.
    NetNode expect = default_host().nettab[static_cast<size_t>(i)];
    refresh_netnode(expect, r);
    if (expect.b != default_host().nettab[static_cast<size_t>(i)].b) {
      problems.push_back("node " + std::to_string(i) + " " + r.id() +
                         ": the node table entry is not in step with " + kNodeFile);
    }
  }
  close_file(fd);
}

void check_host_files(const KvnhostContext& ctx, std::vector<std::string>& problems);

// The host files, then netconfg.inp and the lines; every problem printed, non-zero when any.
void check(const KvnhostContext& ctx, bool config_only) {
  std::vector<std::string> problems;
  if (!config_only) check_host_files(ctx, problems);
  // With --config, an unset KVN_COMn counts as a problem; in the full check its findings are only
  // notes.
  std::vector<std::string> config = check_configuration(ctx, config_only);
  // Only the configuration findings are printed here, as check_host_files has printed its own.
  // They join the list for the count: two host problems and one in the configuration end as "3
  // problem(s) found".
  for (const auto& p : config) std::printf("%s\n", p.c_str());
  problems.insert(problems.end(), config.begin(), config.end());
  // Throwing is what makes kvnhost_main exit with status 1.
  if (!problems.empty()) throw HostKitError(std::to_string(problems.size()) + " problem(s) found");
}

// Fills `problems` afresh, discarding what it held. If one of the base files cannot be opened,
// OpenBase throws and the whole check ends there, before the configuration part.
void check_host_files(const KvnhostContext& ctx, std::vector<std::string>& problems) {
  hostkit_view(ctx.dir, [&] {
    OpenBase base(false);
    // Both files are scanned first, because the room and mailbox checks compare their locators
    // with these results.
    BaseCheck msgs = check_message_file(default_host().msgs.fd, kMsgFile);
    BaseCheck mail = check_message_file(default_host().mail.fd, kMailFile);
    problems = msgs.problems;
    problems.insert(problems.end(), mail.problems.begin(), mail.problems.end());
    check_rooms(msgs, problems);
    check_mailboxes(mail, problems);
    check_nodes(problems);
    for (const auto& p : problems) std::printf("%s\n", p.c_str());
    if (problems.empty()) {
      std::printf("OK: %zu messages in %s, %zu in %s\n", msgs.live.size(), kMsgFile,
                  mail.live.size(), kMailFile);
    }
  });
}

}  // namespace

// The options write into the shared argument objects when the command line is parsed, after this
// function has returned. Each callback holds a shared pointer that keeps its object alive until
// then; ctx is held by reference and must outlive the parse.
void register_message_commands(CLI::App& app, KvnhostContext& ctx) {
  auto p = std::make_shared<PostArgs>();
  CLI::App* post_cmd = app.add_subcommand("post", "Store a local message in a room");
  post_cmd->add_option("ROOM", p->room, "Room name or number")->required();
  post_cmd->add_option("--from", p->author, "Author")->required();
  post_cmd->add_option("TEXT", p->text, "The text, or - to read it from standard input");
  post_cmd->callback([&ctx, p] { post(ctx, *p); });

  auto m = std::make_shared<PostArgs>();
  CLI::App* mail_cmd =
      app.add_subcommand("mail", "Store mail for a local user, or for a user on another node");
  mail_cmd->add_option("--from", m->author, "Author")->required();
  mail_cmd->add_option("--to", m->to, "Recipient: a user of this host, or USER@NODE_ID")
      ->required();
  mail_cmd->add_option("--via", m->via, "Next hop for routed mail (a node id)")
      ->type_name("NODE_ID");
  mail_cmd->add_option("TEXT", m->text, "The text, or - to read it from standard input");
  mail_cmd->callback([&ctx, m] { mail(ctx, *m); });

  auto room = std::make_shared<std::string>();
  CLI::App* list_cmd = app.add_subcommand("list", "Print a room's messages, newest last");
  list_cmd->add_option("ROOM", *room, "Room name or number")->required();
  list_cmd->callback([&ctx, room] { list_room(ctx, *room); });

  auto user = std::make_shared<std::string>();
  CLI::App* box_cmd = app.add_subcommand("mailbox", "Print a user's mail, newest last");
  box_cmd->add_option("USER", *user, "User name")->required();
  box_cmd->callback([&ctx, user] { list_mailbox(ctx, *user); });

  // Must start as false, the value that stays when --config is not given and selects the full
  // check.
  auto config_only = std::make_shared<bool>(false);
  CLI::App* check_cmd = app.add_subcommand(
      "check", "Check the message bases against their headers, room lists, mailboxes and tables, "
               "netconfg.inp and the line settings (KVN_COMn)");
  check_cmd->add_flag("--config", *config_only,
                      "Only netconfg.inp and the line settings (what a service checks before it "
                      "starts the networker)");
  check_cmd->callback([&ctx, config_only] { check(ctx, *config_only); });
}

}  // namespace kvn
