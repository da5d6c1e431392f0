// Delivering one received batch at NET_CHECK_MAIL: 5,000 mails of about 1 KB to 200 users (1 in
// 100 to an unknown user, so the check file has records too), with the message base's usual
// commits. The caller waits at most 180 s for the check file to begin; the delivery must end well
// inside that. Prints mails per second and the time against the budget.
//
// Usage: mail_deliver [MAILS]   (default 5000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "mail/mail.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "networker/networker.h"
#include "platform/platform.h"
#include "tools/hostkit/hostkit.h"

namespace kvn {
namespace {

constexpr int kUsers = 200;
constexpr double kBudget = 180.0;
constexpr size_t kTextBytes = 1000;

// Grows across all letters and is never cleared here, so make_batch is meant to run once. Being
// this program's own string, it carries the batch from the building of the letters to the file
// written for the delivery.
std::string batch;
int collect(const uint8_t* data, size_t n) {
  batch.append(reinterpret_cast<const char*>(data), n);
  return 1;
}

// Every text comes out at exactly kTextBytes: whole words are added until the length is reached or
// passed, then the excess is cut. The number in front and the starting word, i modulo 7, vary the
// letters; letter 3 goes on with "this ".
std::string letter_text(int i) {
  std::string text = "Letter " + std::to_string(i) + ": ";
  const char* words[] = {"the ", "network ", "Carried ", "this ", "mail ", "over ", "Night. "};
  for (int w = 0; text.size() < kTextBytes; ++w) text += words[(i + w) % 7];
  text.resize(kTextBytes);
  return text;
}

void make_batch(int mails) {
  for (int i = 0; i < mails; ++i) {
    clear_message(default_host().msgbuf);
    // With 5,000 mails, the 50 whose index ends in 99 go to the unknown user. The other 4,950 fall
    // 25 each on the 198 users whose number does not end in 99, because i % 200 is 99 or 199 only
    // when i % 100 is 99.
    std::string to = i % 100 == 99 ? "Nobody Here" : "User " + std::to_string(i % kUsers);
    copy_cstr(default_host().msgbuf.to, sizeof default_host().msgbuf.to, to.c_str());
    copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, "Far Writer");
    copy_cstr(default_host().msgbuf.nodeName, sizeof default_host().msgbuf.nodeName, "Bravo");
    copy_cstr(default_host().msgbuf.orig_id, sizeof default_host().msgbuf.orig_id, "1-555-0200");
    std::string text = letter_text(i);
    copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, text.c_str());
    default_host().msgbuf.date = today();
    default_host().msgbuf.time = time_code(9, 30, 0);
    // Each call appends to what collect already holds, so the letters lie in the batch back to
    // back, in index order.
    send_net_msg(default_host(), default_host().msgbuf, collect);
  }
}

}  // namespace
}  // namespace kvn

int main(int argc, char** argv) {
  using namespace kvn;
  using Clock = std::chrono::steady_clock;
  int mails = argc > 1 ? std::atoi(argv[1]) : 5000;
  // atoi gives 0 for text that is no number, so such an argument also means one mail.
  if (mails < 1) mails = 1;
  // A writable array, since mkdtemp puts the name it chose in place of the X's. The path is
  // absolute, so the removal at the end still finds it after the chdir.
  char tmpl[] = "/tmp/kvn-mailbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string work = tmpl;
  std::string host = work + "/host";
  HostOptions o;
  o.maxlogtab = kUsers + 1;
  o.mail_sectors = 60000;  // 7.5 MB: the whole batch fits without wrapping
  hostkit_init(host, o);
  for (int i = 0; i < kUsers; ++i) hostkit_add_user(host, "User " + std::to_string(i));
  make_batch(mails);

  if (chdir(host.c_str()) != 0) return 1;
  reset_run_state();
  open_host_data(default_host(), false);
  read_room(default_host(), 0);
  if (replace_file(received_mail_path(default_host()), batch.data(), batch.size()) != 0) return 1;
  FILE* quiet = std::fopen("/dev/null", "w");
  set_console_stream(quiet);

  ReceivedMail received;
  // Only deliver_mail is timed; building the batch, writing it out and reading the check file back
  // stay outside the figure.
  auto t0 = Clock::now();
  deliver_mail(default_host(), received, true);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<uint8_t> check;
  read_whole_file(check_file_path(default_host()), check);
  host_files_close(default_host());
  set_console_stream(stdout);
  std::printf("delivered a batch of %d mails (%zu bytes) to %d users in %.3f s: %.0f mails/s\n",
              mails, batch.size(), kUsers, s, mails / s);
  std::printf(
      "check file: %zu bytes; durability: 3 commits per mail (mail file after its sectors, "
      "mailbox record, header)\n",
      check.size());
  std::printf(
      "budget: the caller waits at most %.0f s for the check file: %.1f%% used (target: "
      "within a tenth, %.0f s)\n",
      kBudget, 100.0 * s / kBudget, kBudget / 10);
  std::string cleanup = "rm -rf '" + work + "'";
  if (std::system(cleanup.c_str()) != 0) std::printf("could not remove %s\n", work.c_str());
  // The status follows the whole budget, not the printed target: 30 s shows as 16.7% used, misses
  // the 18 s target and still exits with 0.
  return s < kBudget ? 0 : 1;
}
