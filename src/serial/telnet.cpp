/*
 * Runs the telnet side of one call as two independent paths over byte queues. Incoming bytes go
 * through decode, a state machine that passes data on and hands each option request to negotiate,
 * which updates the option tables and queues a reply on the wire. Outgoing data goes through
 * encode, which needs no state. A call has to begin with start, since it clears what the previous
 * call left behind.
 */
#include "serial/telnet.h"

namespace kvn {

namespace {

void send3(ByteQueue& wire, uint8_t a, uint8_t b, uint8_t c) {
  const uint8_t cmd[3] = {a, b, c};
  wire.push(cmd, 3);
}

}  // namespace

// Marks both options as asked in each direction, so the peer's agreement is later taken as the
// reply to these offers and not answered again.
void TelnetCodec::start(ByteQueue& wire) {
  *this = TelnetCodec{};
  for (uint8_t option : {kBinary, kSuppressGoAhead}) {
    send3(wire, kIac, kWill, option);
    send3(wire, kIac, kDo, option);
    ours_[option] = Opt::asked;
    theirs_[option] = Opt::asked;
  }
}

// Answers only what changes a state, so two sides that follow the same rule never loop.
void TelnetCodec::negotiate(uint8_t verb, uint8_t option, ByteQueue& wire) {
  switch (verb) {
    case kDo:
      if (!supported(option)) {
        send3(wire, kIac, kWont, option);
      } else if (ours_[option] != Opt::on) {
        // From asked, our WILL is already out and the peer's DO just completes it; a second WILL
        // is sent only from off.
        if (ours_[option] == Opt::off) send3(wire, kIac, kWill, option);
        ours_[option] = Opt::on;
      }
      break;
    case kDont:
      if (ours_[option] == Opt::on) send3(wire, kIac, kWont, option);
      ours_[option] = Opt::off;
      break;
    case kWill:
      if (!supported(option)) {
        send3(wire, kIac, kDont, option);
      } else if (theirs_[option] != Opt::on) {
        if (theirs_[option] == Opt::off) send3(wire, kIac, kDo, option);
        theirs_[option] = Opt::on;
        if (option == kBinary) peer_refused_binary_ = false;
      }
      break;
    case kWont:
      if (theirs_[option] == Opt::on) send3(wire, kIac, kDont, option);
      theirs_[option] = Opt::off;
      if (option == kBinary) peer_refused_binary_ = true;
      break;
  }
}

// The parse state lives in the object, so a command split between two reads resumes at its next
// byte.
void TelnetCodec::decode(const uint8_t* p, size_t n, ByteQueue& data, ByteQueue& wire) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    switch (parse_) {
      case Parse::data:
        if (c == kIac) {
          parse_ = Parse::iac;
        } else if (!(after_cr_ && c == 0 && peer_refused_binary_)) {
          data.push(&c, 1);
        }
        // Only a NUL directly after a CR is padding: CR NUL NUL comes out as CR NUL, and in binary
        // mode both NULs are kept.
        after_cr_ = c == '\r';
        break;
      case Parse::iac:
        parse_ = Parse::data;
        if (c == kIac) {
          data.push(&c, 1);
          after_cr_ = false;
        } else if (c >= kWill && c <= kDont) {
          verb_ = c;
          parse_ = Parse::verb;
        } else if (c == kSb) {
          parse_ = Parse::sub;
        }  // NOP, GA, AYT and the other commands carry nothing for us
        break;
      case Parse::verb:
        negotiate(verb_, c, wire);
        parse_ = Parse::data;
        break;
      case Parse::sub:
        if (c == kIac) parse_ = Parse::sub_iac;
        break;
      case Parse::sub_iac:
        // Only IAC SE ends a subnegotiation; a doubled IAC inside it returns to skipping.
        parse_ = c == kSe ? Parse::data : Parse::sub;
        break;
    }
  }
}

void TelnetCodec::encode(const uint8_t* p, size_t n, ByteQueue& wire) {
  for (size_t i = 0; i < n; ++i) {
    wire.push(&p[i], 1);
    if (p[i] == kIac) wire.push(&p[i], 1);
  }
}

}  // namespace kvn
