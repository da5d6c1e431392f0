// The virtual modem over the links sysops use on the internet: IPv6, the telnet option (against a
// second virtual modem and against a bare telnet peer) and the tls option, two modems in one
// process over the loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/test_line.h"
#include "common/host.h"
#include "common/netconfig.h"
#include "common/tables.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/modem_line.h"
#include "serial/peer_pin.h"
#include "serial/tls_certs.h"
#include "support/test_support.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::carrier;
using test::read_until;
using test::send_text;
using test::take;

std::string every_byte() {
  std::string s;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  }
  return s + "\xff\xff\r" + std::string(1, '\0') + "\r\n";
}

class ModemLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    serial_reset();
    netconfig_reset(default_host());
    tables_reset(default_host());
  }
  void TearDown() override { serial_reset(); }
  // Port 0 listens with `a`, port 1 with `b`; both answer on the first ring.
  bool open_pair(const std::string& a, const std::string& b, std::string& error) {
    if (!serial_open(0, a, error) || !serial_open(1, b, error)) return false;
    for (int p : {0, 1}) {
      fossil_call(kFnInit << 8, static_cast<uint16_t>(p));
      send_text(p, "ATE0S0=1\r");
      read_until(p, "OK");
    }
    return true;
  }
  // Port 1 dials `where`; true when both sides report CONNECT.
  bool call(const std::string& where) {
    send_text(1, "ATDT" + where + "\r");
    std::string b = read_until(1, "CONNECT", 8000);
    std::string a = read_until(0, "CONNECT", 8000);
    return b.find("CONNECT") != std::string::npos && a.find("CONNECT") != std::string::npos;
  }
  // Every byte value each way, in blocks the line buffer takes.
  void expect_clean_both_ways() {
    std::string data = every_byte();
    for (auto [from, to] : {std::pair<int, int>{1, 0}, std::pair<int, int>{0, 1}}) {
      std::string got;
      size_t sent = 0;
      for (int waited = 0; got.size() < data.size() && waited < 5000; waited += 10) {
        while (sent < data.size()) {
          uint16_t n = fossil_block_call(kFnWriteBlock << 8, static_cast<uint16_t>(data.size() - sent),
                                         reinterpret_cast<uint8_t*>(&data[sent]), static_cast<uint16_t>(from));
          if (n == 0) break;
          sent += n;
        }
        wait_events(10);
        got += take(to);
      }
      EXPECT_EQ(got.size(), data.size()) << from << " to " << to;
      EXPECT_TRUE(got == data) << from << " to " << to;
    }
  }
  std::string a_port() { return std::to_string(serial_listen_port(0)); }
};

TEST_F(ModemLinks, Ipv6ListenAndDial) {
  std::string error;
  if (!open_pair("tcp:listen=[::1]:0", "tcp:listen=127.0.0.1:0", error)) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error;
  }
  ASSERT_TRUE(call("[::1]:" + a_port()));
  expect_clean_both_ways();
  serial_reset();
  // [::] takes IPv4 callers as well.
  ASSERT_TRUE(open_pair("tcp:listen=[::]:0", "tcp:listen=127.0.0.1:0", error)) << error;
  ASSERT_TRUE(call("127.0.0.1:" + a_port()));
  expect_clean_both_ways();
}

TEST_F(ModemLinks, TelnetBetweenTwoModemsIsEightBitClean) {
  std::string error;
  ASSERT_TRUE(open_pair("tcp:listen=127.0.0.1:0,telnet", "tcp:listen=127.0.0.1:0,telnet", error)) << error;
  ASSERT_TRUE(call("127.0.0.1:" + a_port()));
  expect_clean_both_ways();
}

// A telnet front end of the internet: it negotiates on its own, asks for echo, and its IAC data
// bytes come doubled; the modem answers, escapes and unescapes.
TEST_F(ModemLinks, TelnetAgainstABareTelnetPeer) {
  int port = 0;
  int listener = test::loopback_listener(port);
  ASSERT_GE(listener, 0);
  std::string error;
  ASSERT_TRUE(serial_open(1, "tcp:listen=127.0.0.1:0,telnet", error)) << error;
  fossil_call(kFnInit << 8, 1);
  send_text(1, "ATE0\r");
  read_until(1, "OK");
  send_text(1, "ATDT127.0.0.1:" + std::to_string(port) + "\r");
  int peer = -1;
  for (int i = 0; i < 300 && peer < 0; ++i) {
    wait_events(10);
    peer = accept(listener, nullptr, nullptr);
  }
  ASSERT_GE(peer, 0);
  ASSERT_NE(read_until(1, "CONNECT").find("CONNECT"), std::string::npos);
  std::string front = "\xff\xfb\x01\xff\xfd\x00\xff\xfb\x00" "A\xff\xff" "B"s;  // WILL ECHO, DO/WILL BINARY
  ASSERT_EQ(write(peer, front.data(), front.size()), static_cast<ssize_t>(front.size()));
  EXPECT_EQ(read_until(1, "B"), "A\xff" "B");
  send_text(1, "\xff" "C");
  std::string wire;
  for (int i = 0; i < 300 && wire.find("C") == std::string::npos; ++i) {
    wait_events(10);
    char buf[256];
    struct pollfd p = {peer, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      ssize_t n = read(peer, buf, sizeof buf);
      if (n > 0) wire.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(wire.rfind("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03"s, 0), 0u) << "the offers first";
  EXPECT_NE(wire.find("\xff\xfe\x01"), std::string::npos) << "DONT ECHO";
  EXPECT_NE(wire.find("\xff\xff" "C"), std::string::npos) << "the data IAC doubled";
  close(peer);
  close(listener);
}

class TlsLinks : public ModemLinks {
 protected:
  void SetUp() override {
    ModemLinks::SetUp();
    if (!test::make_test_certs(dir.path())) GTEST_SKIP() << "no openssl program";
  }
  std::string node(const std::string& name, const std::string& ca = "ca",
                   const std::string& listen = "127.0.0.1") {
    return "tcp:listen=" + listen + ":0,tls,cert=" + dir.file(name + ".pem") + ",key=" +
           dir.file(name + ".key") + ",ca=" + dir.file(ca + ".pem");
  }
  test::ScratchDir dir;
};

TEST_F(TlsLinks, TwoNodesWithCertificatesOfTheirCa) {
  std::string error;
  ASSERT_TRUE(open_pair(node("alpha"), node("bravo"), error)) << error;
  ASSERT_TRUE(call("127.0.0.1:" + a_port()));
  expect_clean_both_ways();
  // Dialled by a name the certificate carries.
  send_text(1, "ATH0\r");
  fossil_call(kFnDtr << 8, 1);
  read_until(0, "NO CARRIER", 5000);
  fossil_call(kFnDtr << 8 | 1, 1);
  ASSERT_TRUE(call("localhost:" + a_port()));
}

// A plain node that dials one TLS neighbour: the neighbour's phone-book line asks for TLS and
// names the files.
TEST_F(TlsLinks, APhoneBookLineAsksForTls) {
  std::string error;
  std::string book = dir.file("book");
  ASSERT_TRUE(open_pair(node("alpha"), "tcp:listen=127.0.0.1:0,phonebook=" + book, error)) << error;
  test::write_file(book, "555-0100 127.0.0.1:" + a_port() + " tls cert=" + dir.file("bravo.pem") +
                             " key=" + dir.file("bravo.key") + " ca=" + dir.file("ca.pem") + "\n");
  ASSERT_TRUE(call("555-0100"));
  expect_clean_both_ways();
}

// Each side checks the other: a caller whose certificate the answerer does not trust never
// rings, a called side whose certificate does not carry the address dialled gets no CONNECT,
// and a node started without its files does not start.
TEST_F(TlsLinks, CertificatesAreChecked) {
  std::string error;
  ASSERT_TRUE(open_pair(node("alpha"), node("stranger", "ca"), error)) << error;
  send_text(1, "ATDT127.0.0.1:" + a_port() + "\r");
  EXPECT_NE(read_until(1, "NO CARRIER", 8000).find("NO CARRIER"), std::string::npos);
  EXPECT_EQ(read_until(0, "RING", 500).find("RING"), std::string::npos);
  EXPECT_FALSE(carrier(0));
  serial_reset();
  ASSERT_TRUE(open_pair(node("alpha"), node("bravo", "other"), error)) << error;
  send_text(1, "ATDT127.0.0.1:" + a_port() + "\r");  // bravo trusts only the other CA
  std::string refused = read_until(1, "NO CARRIER", 8000);
  EXPECT_NE(refused.find("NO CARRIER"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("CONNECT"), std::string::npos) << refused;
  serial_reset();
  ASSERT_TRUE(open_pair(node("alpha", "ca", "0.0.0.0"), node("bravo"), error)) << error;
  send_text(1, "ATDT127.0.0.2:" + a_port() + "\r");  // alpha's certificate names 127.0.0.1 only
  std::string got = read_until(1, "NO CARRIER", 8000);
  EXPECT_NE(got.find("NO CARRIER"), std::string::npos) << got;
  EXPECT_EQ(got.find("CONNECT"), std::string::npos) << got;
  serial_reset();
  EXPECT_FALSE(serial_open(0, "tcp:listen=127.0.0.1:0,tls,cert=" + dir.file("alpha.pem"), error));
  EXPECT_NE(error.find("tls needs cert=FILE, key=FILE and ca=FILE"), std::string::npos) << error;
  EXPECT_FALSE(serial_open(0, node("nobody"), error));
  EXPECT_NE(error.find("cannot use the certificate"), std::string::npos) << error;
}

// The answering side hands the caller's certificate up; a pin names it by common name, whole
// subject or fingerprint, and a certificate the same CA signed for someone else matches none.
TEST_F(TlsLinks, TheCallersCertificateIsHandedUpAndMatchedAgainstPins) {
  std::string error;
  ASSERT_TRUE(open_pair(node("alpha"), node("bravo"), error)) << error;
  ASSERT_TRUE(call("127.0.0.1:" + a_port()));
  PeerCertificate bravo = com_peer_certificate(test::test_line());  // #comport 0: the answering side
  EXPECT_EQ(bravo.common_name, "bravo");
  EXPECT_EQ(bravo.subject, "CN=bravo");
  std::string fp = test::fingerprint_of(dir.file("bravo.pem"));
  std::string mallory_fp = test::fingerprint_of(dir.file("mallory.pem"));
  ASSERT_EQ(fp.size(), 95u) << fp;
  std::string lower_fp = fp;
  for (char& c : lower_fp) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string pin;
    bool matches;
  } cases[] = {
      {"bravo", true},
      {"CN=bravo", true},
      {"sha256:" + fp, true},
      {"sha256:" + lower_fp, true},
      {"mallory", false},
      {"CN=mallory", false},
      {"sha256:" + mallory_fp, false},
      {"Bravo", false},
      {"sha256:", false},
      {"CN=bravo,O=x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_matches(c.pin, bravo), c.matches) << c.pin;
    EXPECT_FALSE(peer_matches(c.pin, PeerCertificate{})) << c.pin << ": a call without a certificate";
  }
  send_text(1, "ATH0\r");
  fossil_call(kFnDtr << 8, 1);
  read_until(0, "NO CARRIER", 5000);
  EXPECT_TRUE(com_peer_certificate(test::test_line()).subject.empty()) << "the call is over";
}

// The calling side holds the called node to the certificate its phone-book line pins: one the
// CA signed for someone else gets no CONNECT, the right one does.
TEST_F(TlsLinks, ADialledNodeMustPresentThePinnedCertificate) {
  std::string error;
  std::string book = dir.file("book");
  ASSERT_TRUE(open_pair(node("mallory"), node("bravo") + ",phonebook=" + book, error)) << error;
  test::write_file(book, "555-0100 127.0.0.1:" + a_port() + " tls peer=alpha\n"
                         "555-0101 127.0.0.1:" + a_port() + " tls peer=mallory\n"
                         "555-0102 127.0.0.1:" + a_port() + " peer=mallory\n");
  send_text(1, "ATDT555-0100\r");
  std::string got = read_until(1, "NO CARRIER", 8000);
  EXPECT_NE(got.find("NO CARRIER"), std::string::npos) << got;
  EXPECT_EQ(got.find("CONNECT"), std::string::npos) << got;
  send_text(1, "ATDT555-0102\r");  // a pin on a plain line cannot be checked
  got = read_until(1, "NO CARRIER", 8000);
  EXPECT_EQ(got.find("CONNECT"), std::string::npos) << got;
  read_until(0, "NO CARRIER", 3000);
  ASSERT_TRUE(call("555-0101"));
}

// Which phone-book line pins a node: the one of the number its dial string dials, else (no dial
// string, or HOST:PORT dialled directly) the one of its id.
TEST(PhoneBookPin, TheNodesLineIsFoundByItsDialStringOrItsId) {
  test::ScratchDir dir;
  std::string book = dir.file("book");
  test::write_file(book,
                   "# pins\n"
                   "1-555-0200 bravo.example:5001 tls peer=sha256:AB:CD\n"
                   "7000 bravo.example:5001 tls peer=CN=bravo\n"
                   "7001 bravo.example:5001 tls\n");
  struct Case {
    std::string dial, id, pin;
  } cases[] = {
      {"ATDT7000", "1-555-0200", "CN=bravo"},
      {"ATX4DT 7000;", "1-555-0200", "CN=bravo"},
      {"ATDT7001", "1-555-0200", ""},  // its line pins nothing
      {"", "1-555-0200", "sha256:AB:CD"},
      {"ATDTbravo.example:5001", "1-555-0200", "sha256:AB:CD"},
      {"ATDT9999", "1-555-0200", "sha256:AB:CD"},
      {"ATDT7000", "1-555-0300", "CN=bravo"},
      {"", "1-555-0300", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(phonebook_pin(book, c.dial, c.id), c.pin) << c.dial << " " << c.id;
  EXPECT_EQ(phonebook_pin("", "ATDT7000", "1-555-0200"), "");
  EXPECT_EQ(phonebook_pin(dir.file("none"), "ATDT7000", "1-555-0200"), "");
  EXPECT_EQ(phonebook_of_line("tcp:listen=[::]:5001,phonebook=" + book + ",telnet"), book);
  EXPECT_EQ(phonebook_of_line("tcp:listen=[::]:5001"), "");
  EXPECT_EQ(phonebook_of_line("stdio"), "");
}

}  // namespace
}  // namespace kvn
