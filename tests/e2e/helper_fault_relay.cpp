// The fault relay: a TCP relay between two virtual modems (the caller dials the relay, the relay
// dials the answering side) that breaks the line on purpose, for tests of cut and damaged calls.
//
//   helper_fault_relay --to PORT [--listen PORT] [--report FILE] [--faulty-calls N]
//                      [--cut-at-step N] [--cut-after BYTES] [--cut-in-step N]
//                      [--direction call|answer|both] [--delay-ms MS] [--corrupt-rate R]
//                      [--seed S] [--trace FILE]
//
// It prints "listening PORT" once it takes calls, then relays every call it gets until it is
// stopped; the faults apply to the first --faulty-calls calls (1), later calls pass untouched.
//   --cut-at-step N   closes both sides once the N-th block transfer of the call has ended (its
//                     EOT acknowledged): after the identification, each command, each reply and
//                     each file. Steps are counted in both directions, by following the block
//                     protocol; an external ZMODEM transfer (from its first header to the
//                     second ZFIN header, the receiver's answer to the sender's) is one step.
//   --cut-after B     closes both sides once B bytes have passed in --direction ("call": from
//                     the caller, "answer": from the answering side, "both": in all); with
//                     --cut-in-step N, B bytes into the N-th block transfer (counted from the end
//                     of the one before it), or at its end when it is shorter.
//   --hold-cut-byte 1 the byte on which a cut falls is not passed on: with --cut-at-step, the
//                     receiver has acknowledged the transfer and the sender never learns it.
//   --delay-ms MS     holds every piece of data that long before passing it on; the pieces behind
//                     it are not held up by it (each direction is a delay line).
//   --corrupt-rate R  flips one bit of a byte with probability R, in --direction.
// At the end of each call it appends a line to --report: "call K steps S call_bytes C
// answer_bytes A cut yes|no corrupted N". With --trace, one line per block transfer as it ends:
// "call K step S from caller|answerer frames F bytes B" (F frames sent in it, B bytes in both
// directions since the step before).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Plan {
  int to = 0;
  int listen = 0;
  std::string report;
  int faulty_calls = 1;
  long cut_at_step = -1;
  long cut_after = -1;
  long cut_in_step = -1;
  bool hold_cut_byte = false;
  std::string trace;
  bool from_caller = true, from_answerer = true;
  int delay_ms = 0;
  double corrupt_rate = 0;
  uint32_t seed = 1;
};

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15;

// Follows one direction's block transfers: frames are skipped whole, an EOT outside a frame waits
// for the other side's ACK, which ends the transfer.
struct Direction {
  long frame_left = 0;
  int check_bytes = 2;  // set by the other side's last invitation: 'C' CRC, NAK checksum
  int eot_pending = 0;  // EOTs sent and not yet answered (a streamed one may wait behind others)
  long bytes = 0;
  long frames = 0;  // begun since the last transfer ended
  uint32_t window = 0;  // the last four bytes
  void take(uint8_t b) {
    if (frame_left > 0) {
      --frame_left;
      return;
    }
    if (b == kSoh || b == kStx) ++frames;
    if (b == kSoh) frame_left = 2 + 128 + check_bytes;
    if (b == kStx) frame_left = 2 + 1024 + check_bytes;
    if (b == kEot) ++eot_pending;
  }
};

struct Call {
  int number = 0;
  Direction caller, answerer;
  long steps = 0;
  long bytes_at_step = 0;  // both directions, when the last transfer ended
  bool zmodem = false;     // inside an external ZMODEM transfer: no blocks to follow
  int zfins = 0;
  bool zmodem_by_caller = false;  // the side of the first ZFIN: the sender
  int corrupted = 0;
  bool cut = false;
};

int listen_on(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool put_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct Piece {
  std::chrono::steady_clock::time_point due;
  std::vector<uint8_t> bytes;
};

class Relay {
 public:
  explicit Relay(const Plan& p) : plan_(p), rng_(p.seed ? p.seed : 1) {}

  // Relays one call; `faulty` applies the plan. With a delay, each direction is a delay line: a
  // piece is passed on (and looked at) once it has waited the delay, while later pieces keep
  // coming in behind it, as on a long link.
  void run(int caller_fd, int answer_fd, bool faulty, Call& call) {
    int delay_ms = faulty ? plan_.delay_ms : 0;
    std::deque<Piece> queue[2];
    bool open[2] = {true, true};
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      for (int side = 0; side < 2; ++side) {
        while (!queue[side].empty() && queue[side].front().due <= now) {
          Piece& piece = queue[side].front();
          bool from_caller = side == 0;
          if (!pass(piece.bytes.data(), piece.bytes.size(), from_caller, faulty, call,
                    from_caller ? answer_fd : caller_fd)) {
            call.cut = true;
            return;
          }
          queue[side].pop_front();
        }
      }
      if ((!open[0] || !open[1]) && queue[0].empty() && queue[1].empty()) return;
      int timeout = -1;
      for (auto& q : queue) {
        if (q.empty()) continue;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(q.front().due - now).count() + 1;
        if (timeout < 0 || wait < timeout) timeout = static_cast<int>(wait);
      }
      pollfd p[2] = {{open[0] ? caller_fd : -1, POLLIN, 0}, {open[1] ? answer_fd : -1, POLLIN, 0}};
      if (poll(p, 2, timeout) < 0) return;
      for (int side = 0; side < 2; ++side) {
        if (!p[side].revents) continue;
        bool from_caller = side == 0;
        uint8_t buf[65536];
        ssize_t n = read(from_caller ? caller_fd : answer_fd, buf, sizeof buf);
        if (n <= 0) {
          open[side] = false;
          continue;
        }
        if (delay_ms <= 0) {
          if (!pass(buf, static_cast<size_t>(n), from_caller, faulty, call,
                    from_caller ? answer_fd : caller_fd)) {
            call.cut = true;
            return;
          }
          continue;
        }
        Piece piece;
        piece.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
        piece.bytes.assign(buf, buf + n);
        queue[side].push_back(std::move(piece));
      }
    }
  }

 private:
  bool chance() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return (rng_ % 1000000) < plan_.corrupt_rate * 1000000;
  }

  // Notices an external ZMODEM transfer: its headers begin with ZPAD ZDLE ('*', 0x18), which no
  // block transfer sends outside a frame, and it ends when the receiver answers the sender's ZFIN
  // hex header (ZDLE 'B' "08"). True at that end; `by_caller` is then the sender's side.
  static bool follow_zmodem(Call& call, Direction& self, uint8_t b, bool from_caller, bool& by_caller) {
    self.window = self.window << 8 | b;
    if (!call.zmodem) {
      if (self.frame_left == 0 && (self.window & 0xffff) == ('*' << 8 | 0x18)) {
        call.zmodem = true;
        call.zfins = 0;
      }
      return false;
    }
    if (self.window != (0x18u << 24 | 'B' << 16 | '0' << 8 | '8')) return false;
    if (++call.zfins == 1) {
      call.zmodem_by_caller = from_caller;
      return false;
    }
    call.zmodem = false;
    call.caller = Direction{0, call.caller.check_bytes, 0, call.caller.bytes};
    call.answerer = Direction{0, call.answerer.check_bytes, 0, call.answerer.bytes};
    by_caller = call.zmodem_by_caller;
    return true;
  }

  // The transfer that just ended was sent from the caller when `by_caller`.
  void trace_step(const Call& call, bool by_caller, long both) const {
    if (plan_.trace.empty()) return;
    if (FILE* f = std::fopen(plan_.trace.c_str(), "a")) {
      std::fprintf(f, "call %d step %ld from %s frames %ld bytes %ld\n", call.number, call.steps,
                   by_caller ? "caller" : "answerer", by_caller ? call.caller.frames : call.answerer.frames,
                   both - call.bytes_at_step);
      std::fclose(f);
    }
  }

  bool applies(bool from_caller) const { return from_caller ? plan_.from_caller : plan_.from_answerer; }

  // Passes bytes on one by one, so that a cut lands exactly where it was asked for; false once
  // the call is to be cut.
  bool pass(uint8_t* buf, size_t n, bool from_caller, bool faulty, Call& call, int out) {
    Direction& self = from_caller ? call.caller : call.answerer;
    Direction& other = from_caller ? call.answerer : call.caller;
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = buf[i];
      bool by_caller = !from_caller;  // an EOT's transfer ends with the other side's ACK
      bool end_of_transfer = follow_zmodem(call, self, b, from_caller, by_caller);
      if (!call.zmodem && !end_of_transfer) {
        if (self.frame_left == 0) {
          if (b == 'C') other.check_bytes = 2;
          if (b == kNak) other.check_bytes = 1;
          if (b == kAck && other.eot_pending > 0) {
            --other.eot_pending;
            end_of_transfer = true;
          }
        }
        self.take(b);
      }
      ++self.bytes;
      if (faulty && applies(from_caller) && plan_.corrupt_rate > 0 && chance()) {
        buf[i] = static_cast<uint8_t>(b ^ (1u << (rng_ % 8)));
        ++call.corrupted;
      }
      bool cut = false;
      long both = call.caller.bytes + call.answerer.bytes;
      if (end_of_transfer) {
        ++call.steps;
        trace_step(call, by_caller, both);
        cut = faulty && (call.steps == plan_.cut_at_step || call.steps == plan_.cut_in_step);
        other.frames = self.frames = 0;
        call.bytes_at_step = both;
      }
      if (faulty && plan_.cut_after >= 0 && plan_.cut_in_step > 0) {
        cut = cut || (call.steps == plan_.cut_in_step - 1 && both - call.bytes_at_step >= plan_.cut_after);
      } else if (faulty && applies(from_caller) && plan_.cut_after >= 0) {
        long counted = (plan_.from_caller ? call.caller.bytes : 0) +
                       (plan_.from_answerer ? call.answerer.bytes : 0);
        cut = cut || counted >= plan_.cut_after;
      }
      if (cut) {
        put_all(out, buf + start, i + (plan_.hold_cut_byte ? 0 : 1) - start);
        return false;
      }
    }
    return put_all(out, buf + start, n - start);
  }

  Plan plan_;
  uint32_t rng_;
};

Plan parse(int argc, char** argv) {
  Plan p;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--to") p.to = std::atoi(v.c_str());
    else if (k == "--listen") p.listen = std::atoi(v.c_str());
    else if (k == "--report") p.report = v;
    else if (k == "--faulty-calls") p.faulty_calls = std::atoi(v.c_str());
    else if (k == "--cut-at-step") p.cut_at_step = std::atol(v.c_str());
    else if (k == "--cut-after") p.cut_after = std::atol(v.c_str());
    else if (k == "--cut-in-step") p.cut_in_step = std::atol(v.c_str());
    else if (k == "--trace") p.trace = v;
    else if (k == "--hold-cut-byte") p.hold_cut_byte = v == "1";
    else if (k == "--delay-ms") p.delay_ms = std::atoi(v.c_str());
    else if (k == "--corrupt-rate") p.corrupt_rate = std::atof(v.c_str());
    else if (k == "--seed") p.seed = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "--direction") {
      p.from_caller = v != "answer";
      p.from_answerer = v != "call";
    } else {
      std::fprintf(stderr, "helper_fault_relay: unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  if (p.to <= 0) {
    std::fprintf(stderr, "helper_fault_relay: --to PORT is required\n");
    std::exit(2);
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Plan plan = parse(argc, argv);
  int port = plan.listen;
  int lfd = listen_on(port);
  if (lfd < 0) {
    std::perror("helper_fault_relay: listen");
    return 1;
  }
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  Relay relay(plan);
  for (int k = 1;; ++k) {
    int caller = accept(lfd, nullptr, nullptr);
    if (caller < 0) continue;
    int one = 1;
    setsockopt(caller, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The answering networker logs the end of a call a moment before its modem listens again: a
    // call that comes in right after a cut one waits for it, as a caller's redial would.
    int answer = connect_to(plan.to);
    for (int tries = 0; answer < 0 && tries < 200; ++tries) {
      usleep(50000);
      answer = connect_to(plan.to);
    }
    Call call;
    call.number = k;
    if (answer >= 0) relay.run(caller, answer, k <= plan.faulty_calls, call);
    close(caller);
    if (answer >= 0) close(answer);
    if (!plan.report.empty()) {
      if (FILE* f = std::fopen(plan.report.c_str(), "a")) {
        std::fprintf(f, "call %d steps %ld call_bytes %ld answer_bytes %ld cut %s corrupted %d\n", k,
                     call.steps, call.caller.bytes, call.answerer.bytes, call.cut ? "yes" : "no",
                     call.corrupted);
        std::fclose(f);
      }
    }
  }
}
