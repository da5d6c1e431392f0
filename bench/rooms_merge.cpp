// Merging one received batch of 10,000 room messages of about 1 KB into a room, on a host whose
// duplicate table already holds 10,000 marks, with every write committed as a store commits it
// (the message file after its sectors, the room record, the header; the mark of each message as
// it is noted). Then the duplicate decision alone against that table. Prints both rates.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "networker/networker.h"
#include "common/nodes.h"
#include "platform/platform.h"
#include "rooms/rooms.h"
#include "rooms/vortex.h"
#include "tools/hostkit/hostkit.h"

using namespace kvn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 10000;
constexpr int kMarks = 10000;
constexpr int kOrigins = 200;        // the batch comes from this many nodes
constexpr size_t kTextBytes = 1000;
constexpr int kDecisions = 2000000;
constexpr uint16_t kDay = 18600;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string origin(int i) { return "9-000-" + std::to_string(1000 + i); }

std::vector<uint8_t> collected;
int collect(const uint8_t* data, size_t n) {
  collected.insert(collected.end(), data, data + n);
  return 1;
}

// Marks for kMarks (node, room) pairs; the batch's origins are among them, with marks older than
// every message of the batch, so each message is looked up, found, and stored.
void write_marks(uint16_t gen) {
  std::string bytes;
  for (int i = 0; i < kMarks; ++i) {
    VortexEntry e;
    e.set_orig_id(normalize_id(origin(i)));
    e.set_gen(i < kOrigins ? gen : static_cast<uint16_t>(gen + 1 + i % 50));
    e.set_date(kDay - 30);
    e.set_time(100);
    e.set_my_vtx(1);
    bytes.append(reinterpret_cast<const char*>(e.data()), VortexEntry::kSize);
  }
  if (replace_file(kVortexFile, bytes.data(), bytes.size()) != 0) std::exit(1);
}

void fill(int i) {
  clear_message(default_host().msgbuf);
  snprintf(default_host().msgbuf.author, sizeof default_host().msgbuf.author, "Author %d", i % 97);
  std::strcpy(default_host().msgbuf.room, "Chat");
  std::string id = origin(i % kOrigins);
  std::strcpy(default_host().msgbuf.orig_id, id.c_str());
  snprintf(default_host().msgbuf.nodeName, sizeof default_host().msgbuf.nodeName, "Node %d", i % kOrigins);
  default_host().msgbuf.srcId = static_cast<uint32_t>(100 + i);
  default_host().msgbuf.date = kDay;
  default_host().msgbuf.time = static_cast<uint16_t>(1000 + i);
  std::string text;
  while (text.size() < kTextBytes) {
    text += "The quick brown fox jumps over the lazy dog " + std::to_string(i) + ". ";
  }
  std::memcpy(default_host().msgbuf.text, text.data(), kTextBytes);
  default_host().msgbuf.text[kTextBytes] = '\0';
}

void write_batch(int room) {
  collected.clear();
  for (int i = 0; i < kMessages; ++i) {
    fill(i);
    send_net_msg(default_host(), default_host().msgbuf, collect);
  }
  if (replace_file(room_work_file(default_host(), room), collected.data(), collected.size()) != 0) std::exit(1);
}

}  // namespace

int main() {
  char dir[] = "/tmp/kvnbench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string host = std::string(dir) + "/host";
  HostOptions o;
  o.msg_sectors = 16384;  // 2 MB of circle: the batch wraps it several times
  o.maxlogrec = 4096;
  hostkit_init(host, o);
  int room = hostkit_add_room(host, "Chat");
  hostkit_add_node(host, "1-555-0200", "Sender");
  hostkit_share(host, "Chat", "1-555-0200");
  uint16_t gen = hostkit_read_room(host, room).gen();
  if (chdir(host.c_str()) != 0) return 1;
  set_console_stream(stderr);
  reset_run_state();
  open_host_data(default_host(), false);
  read_room(default_host(), 0);
  write_marks(gen);
  vtx_load(default_host());
  write_batch(room);
  size_t batch_bytes = collected.size();
  CurrentNode sender;
  load_node(default_host(), sender, 0);

  RoomWork work;
  work.pending[0] = static_cast<uint16_t>(room);
  uint32_t before = default_host().msgs.hdr.newest_msg();
  auto t = Clock::now();
  merge_room(default_host(), sender, work, 0);
  double merge_s = seconds_since(t);
  uint32_t stored = default_host().msgs.hdr.newest_msg() - before;
  std::printf(
      "merge: %d received messages (%zu bytes) into a room, %zu marks in the table: %u stored "
      "in %.3f s: %.0f messages/s\n",
      kMessages, batch_bytes, default_host().vortex.entries.size(), stored, merge_s, stored / merge_s);
  std::printf(
      "       durability: per message 3 commits of the store and 1 of its mark in %s; the "
      "node record once\n",
      kVortexFile);

  // The decision alone, none of which logs anything: half against marks of the table (older
  // messages, duplicates, and newer ones), half from nodes the table does not know.
  struct Probe {
    std::string id;
    uint16_t gen, date;
  };
  std::vector<Probe> probes;
  for (int i = 0; i < 64; ++i) {
    int j = i % 2 ? i * 157 % kMarks : kMarks + i;
    uint16_t g = j < kOrigins ? gen : static_cast<uint16_t>(gen + 1 + j % 50);
    probes.push_back({origin(j), g, static_cast<uint16_t>(kDay - 31 + i % 3)});
  }
  int vortex = 0;
  t = Clock::now();
  for (int k = 0; k < kDecisions; ++k) {
    const Probe& p = probes[static_cast<size_t>(k) & 63];
    std::memcpy(default_host().msgbuf.orig_id, p.id.c_str(), p.id.size() + 1);
    default_host().msgbuf.date = p.date;
    default_host().msgbuf.srcId = 1;
    vortex += is_vortex(default_host(), p.gen);
  }
  double decide_s = seconds_since(t);
  std::printf("is_vortex: %d decisions against %zu marks (%d duplicates) in %.3f s: %.0f "
              "decisions/s\n",
              kDecisions, default_host().vortex.entries.size(), vortex, decide_s, kDecisions / decide_s);

  host_files_close(default_host());
  if (chdir("/") != 0) return 1;
  std::string cmd = std::string("rm -rf ") + dir;
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
