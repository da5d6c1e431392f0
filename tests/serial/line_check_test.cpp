// The check of a port's line setting: each kind of fault named, nothing opened or bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "serial/line_check.h"
#include "serial/tls_certs.h"
#include "support/test_support.h"

namespace kvn {
namespace {

using test::joined_lines;

// Builds real certificates and a phone book in a scratch directory, then feeds whole port settings
// to check_line_setting and looks for an expected fragment in its joined findings. SetUp has
// make_test_certs create the CA first, because the extra certificate it issues is signed with that
// ca.pem and ca.key. In the table an empty expectation demands complete silence, while any other
// asks only for a substring, so several rows can share one setting.
class LineCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is not run either, so no case meets
    // half-made certificates.
    if (!test::make_test_certs(dir.path())) GTEST_SKIP() << "no openssl program";
    // A certificate of the test CA whose time ran out in 2020.
    std::string cmd =
        "cd '" + dir.path() + "' && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\n"
        "new_certs_dir=.\\nserial=serial\\ndefault_md=sha256\\npolicy=p\\n[p]\\ncommonName=supplied\\n'"
        " >ca.cnf && : >index.txt && echo 01 >serial && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out old.key && "
        "openssl req -new -key old.key -subj /CN=old -out old.csr && "
        "openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -startdate 20200101000000Z "
        "-enddate 20200102000000Z -in old.csr -out old.pem >/dev/null 2>&1";
    // The steps are chained with &&, so a failure in one of them gives a non-zero status here. The
    // openssl ca command accepts explicit start and end dates, but it works from a config, an
    // index file and a serial file, which the earlier steps write.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Relies on a certificate and its key sharing a base name, and names ca.pem as the trust file
  // whoever signed the certificate. For "stranger" the key therefore fits, and the expected
  // complaint is about trust.
  std::string tls(const std::string& name) {
    return "cert=" + dir.file(name + ".pem") + ",key=" + dir.file(name + ".key") + ",ca=" + dir.file("ca.pem");
  }
  test::ScratchDir dir;
};

TEST_F(LineCheck, EachKindOfFaultIsNamed) {
  std::string book = dir.file("phonebook");
  test::write_file(book,
                   "# numbers\n"
                   "555-0100 127.0.0.1:2300\n"
                   "555-0200 127.0.0.1\n"
                   "555-0300 no-such-host.invalid:2300\n"
                   "555-0400 127.0.0.1:2301 telnet bogus\n"
                   "just-a-word\n");
  struct Case {
    std::string setting;
    std::string expected;  // a part of what the check says; empty: nothing to say
  } cases[] = {
      {"stdio", ""},
      {"tcp:listen=127.0.0.1:0", ""},
      {"tcp:listen=127.0.0.1:0,tls," + tls("alpha"), ""},
      {"serial:/dev/ttyS0", "is none of stdio, tty:DEVICE[,clocal], tcp:listen=ADDR:PORT"},
      {"tty:", "tty: needs a device"},
      {"tty:/nonexistent/ttyS9", "/nonexistent/ttyS9: no such device"},
      {"tty:" + dir.file("phonebook"), ": not a serial device"},
      {"tty:/dev/null,fast", "unknown serial port option \"fast\" (only clocal)"},
      {"tcp:listen=no-such-host.invalid:2300", "no such address here"},
      {"tcp:listen=127.0.0.1:0,bogus", "bogus"},
      {"tcp:listen=127.0.0.1:0,tls", "tls needs cert=FILE"},
      {"tcp:listen=127.0.0.1:0,tls,cert=" + dir.file("alpha.pem") + ",key=" + dir.file("bravo.key") +
           ",ca=" + dir.file("ca.pem"),
       "cannot use the key " + dir.file("bravo.key") + ": "},  // not the certificate's key
      {"tcp:listen=127.0.0.1:0,tls,cert=" + dir.file("missing.pem") + ",key=" + dir.file("alpha.key") +
           ",ca=" + dir.file("ca.pem"),
       "cert=" + dir.file("missing.pem") + ": No such file or directory"},
      {"tcp:listen=127.0.0.1:0,tls," + tls("stranger"), "is not vouched for by " + dir.file("ca.pem")},
      {"tcp:listen=127.0.0.1:0,tls," + tls("old"), "the certificate " + dir.file("old.pem") + " (/CN=old) has expired"},
      {"tcp:listen=127.0.0.1:0,phonebook=" + dir.file("none"), "phonebook=" + dir.file("none") + ": cannot be read"},
      {"tcp:listen=127.0.0.1:0,phonebook=" + book, book + " line 3: \"127.0.0.1\" is not HOST:PORT"},
      {"tcp:listen=127.0.0.1:0,phonebook=" + book, book + " line 4: the name no-such-host.invalid is not resolved"},
      {"tcp:listen=127.0.0.1:0,phonebook=" + book, book + " line 5: unknown word \"bogus\""},
      {"tcp:listen=127.0.0.1:0,phonebook=" + book, book + " line 6: not \"NUMBER HOST:PORT [options]\""},
  };
  for (const auto& c : cases) {
    std::string found = joined_lines(check_line_setting(c.setting));
    if (c.expected.empty()) {
      EXPECT_EQ(found, "") << c.setting;
    } else {
      EXPECT_NE(found.find(c.expected), std::string::npos) << c.setting << "\n" << found;
    }
  }
  // The good lines of the phone book and its comment say nothing.
  std::string found = joined_lines(check_line_setting("tcp:listen=127.0.0.1:0,phonebook=" + book));
  EXPECT_EQ(found.find(" line 1:"), std::string::npos) << found;
  EXPECT_EQ(found.find(" line 2:"), std::string::npos) << found;
}

}  // namespace
}  // namespace kvn
