// Private mail between two nodes, and the entry points of routed mail (route.h).
//
// Work files of the net directory:
//   N.ml         mail list for node N (decimal index), written by the host: 6-byte locators
//                (number 32, sector 16) of messages in krvnmail.sys; deleted once sent
//   mail.$$$     the batch received by NET_MAIL (network-format messages as they arrived), until
//                delivered
//   mail.chk     the delivery check built for the caller at NET_CHECK_MAIL, until sent
//   mailNNN.chk  the check file received from node NNN (three digits), until processed
// A check file is a run of records, then one byte 0. A record: the reason (1 no such user,
// 2 internal error, 3 mailbox full, others shown as a number), the author, NUL, the recipient,
// NUL, the date and time written ("26-Dec-126 14:30"), NUL. A reader skips 0x1A before a record.
//
// Owns: the work files. Whether a received batch waits in mail.$$$ for delivery, whether mail.chk
// was made for the pending check and the check records kept for it are the call's
// (Call::mail, exchange/call.h); the route table is the Host's (route.h), which mail_reset clears.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/records.h"
#include "exchange/call.h"
#include "msgbase/netformat.h"

namespace kvn {

void mail_reset(Host& host);

// Rejection reasons of the check file.
enum MailReject : int { kRejectUnknown = 1, kRejectInternal = 2, kRejectFull = 3 };

std::string mail_list_path(Host& host, int node);       // net_dir + "%d.ml"
std::string received_mail_path(Host& host);           // net_dir + "mail.$$$"
std::string check_file_path(Host& host);              // net_dir + "mail.chk"
std::string received_check_path(Host& host, int node);  // net_dir + "mail%03d.chk"

// ---- calling side, on the node of the call (call.node) -------------------------------------------
void send_mail(Call& call, Host& host);        // the node's mail list, one transfer; keeps list and flag on every failure
void check_mail(Call& call, Host& host);       // asks for the delivery check and turns it into rejection notices
void send_route_mail(Call& call, Host& host);  // routed mail and transit files for which the node is the next hop

// Puts every message of an open mail list (6-byte locators) into `sink` (the open block transfer)
// in the network form, in list order, with "Can't find mail %lu (%u)" for those no longer in
// krvnmail.sys. Reads through room 1 and makes the room that was current current again. Returns
// the number of letters put.
int send_mail_list(Host& host, int fd, NetSink sink);
// The same for the list's bytes as read (a piece of a record at the end is no record).
int send_mail_records(Host& host, const std::vector<uint8_t>& records, NetSink sink);
// Turns the check file at `path`, received from node `from`, into rejection notices for the local
// authors, then deletes it.
void read_check_file(Host& host, const NodeRecord& from, const std::string& path);
// "the user is unknown." and the other reason texts of a notice.
std::string reject_reason_text(int reason);

// ---- answering side -----------------------------------------------------------------------------
// Answers the pending NET_MAIL and receives the batch into mail.$$$. A batch still waiting there
// from an earlier NET_MAIL (or routed mail for this system) is delivered first, its check records
// kept for the next check of the call.
bool rcv_mail(Call& call, Host& host);
// Delivers mail.$$$ (the batch of `mail`, the call's received mail) to the local users' mailboxes
// and deletes it; with_check: also builds mail.chk for send_check_file, with the records kept since the last check before its own. A
// mail.chk that cannot be made does not stop the delivery. Letters delivered.kvn shows delivered
// already are not delivered again (their check records, if any, come back as they were).
void deliver_mail(Host& host, ReceivedMail& mail, bool with_check);
// The call is over: check records kept for a check that never came go with it.
void forget_kept_checks(ReceivedMail& mail);
// A batch that a run of the networker acknowledged and was killed or crashed before it had
// delivered lies in mail.$$$ still (the sender deleted its list): start-up delivers it, without a
// check file, as after a call that ended before its check. Letters the dead run had stored and
// recorded in delivered.kvn already are not stored a second time; none is lost. A batch whose transfer failed is deleted at once (its
// sender keeps its list), so what start-up finds was acknowledged, unless the run died while it
// was still receiving it.
void deliver_left_mail(Host& host);
// Sends mail.chk (then deletes it), or a check file of one byte 0 when none could be made.
void send_check_file(Call& call, Host& host);
void rcv_route_mail(Call& call, Host& host);  // answers the pending NET_ROUTE_MAIL itself
// Start-up: routed files a line of a killed run had taken to send (in its work files,
// Host::line_dir) go back to their places.
void put_back_taken_routed(Host& host);

// ---- both ---------------------------------------------------------------------------------------
// The local user `name` stands for: digits (at most 4, empty included) a log record number, else
// a name matched without regard to case, exactly or (unless exact) as the one user whose name
// holds it. Returns the log record number with the user's record in `record` and `name`
// (a buffer of `size`) rewritten to the user's name; -1 none, -2 ambiguous.
int find_user(Host& host, bool exact, char* name, size_t size, UserLogRecord& record);
// Stores msgbuf in the Mail room for log record `user` (its record in `record`) and makes the room
// that was current current again. False when krvnmail.sys cannot be stored into.
bool store_mail(Host& host, UserLogRecord& record, int user);

}  // namespace kvn
