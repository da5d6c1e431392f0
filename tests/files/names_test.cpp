// File names between nodes: DOS patterns, the plain name of a name from a peer, the names a peer may
// never make us write, and the layout of the messages that carry names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "exchange/command.h"
#include "exchange/exchange.h"
#include "files/files.h"
#include "files/names.h"

namespace kvn {
namespace {

// Checks the rules for file names with tables of literal cases, and the messages that carry names
// byte for byte. The name functions are judged by their results alone, while the composers leave
// their message in the shared cmd_buf, which buf() copies out for comparison. A test must
// therefore compose before it calls buf(), and read one message before composing the next.
TEST(DosMatchTest, StarQuestionMarkDotsAndCaseAsDosUsersExpect) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.*", "report.txt", true},
      {"*.*", "README", true},  // every name, also one without a dot
      {"*.*", "archive.tar.gz", true},
      {"*", "report.txt", true},
      {"*.ZIP", "game.zip", true},  // case ignored
      {"*.zip", "GAME.ZIP", true},
      {"*.zip", "game.zip.bak", false},
      {"*.zip", "zip", false},
      {"*.tar.gz", "x.tar.gz", true},
      {"README.*", "README", true},  // an extension of * takes none
      {"README.*", "readme.md", true},
      {"README.", "README", true},  // an empty extension takes only none
      {"README.", "README.md", false},
      {"READ*", "README.TXT", true},  // no dot in the pattern: the whole name
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.txt", ".txt", false},
      {"file?.dat", "file1.dat", true},
      {"file?.dat", "file.dat", false},
      {"f*e.d?t", "fIlE.DaT", true},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false},
      {"report.txt", "REPORT.TXT", true},
      {"report.txt", "report.txt2", false},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST(NamesTest, PlainNameKeepsWhatFollowsTheLastSeparator) {
  struct Case {
    const char* given;
    const char* plain;
  };
  // Slash, backslash and colon all separate, whichever comes last, so "dir\sub/x:y.txt" gives
  // "y.txt". The result can still be empty or "..", so a plain name is not yet fit to store;
  // storable_name, tested below, refuses both.
  const Case cases[] = {
      {"C:\\DATA\\REPORT.TXT", "REPORT.TXT"},
      {"/home/sysop/out/notes.txt", "notes.txt"},
      {"../../etc/passwd", "passwd"},
      {"A:REPORT.TXT", "REPORT.TXT"},
      {"dir\\sub/x:y.txt", "y.txt"},
      {"plain.txt", "plain.txt"},
      {"trailing/", ""},
      {"C:", ""},
      {"..", ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_name(c.given), c.plain) << c.given;
}

TEST(NamesTest, NamesOfWorkAndHostFilesAreNeverStored) {
  for (const char* name :
       {"", ".", "..", "5.sfl", "5.SFL", "12.rfl", "0.ml", "001002.rml", "003001.RTL", "mail.$$$",
        "MAIL.CHK", "mail007.chk", "msg.003", "netlog.sys", "netconfg.inp", "NETCRASH",
        "mailrout.sys", "krvntabl.sys", "KRVNMSG.SYS", "krvnmail.sys", "krvnnet.sys",
        "krvnvtx.sys", "calllog.sys",
        // the kept table copy, temporary and backup forms, the host's family, hidden work
        "krvntabl.bak", "KrvnTabl.Bak", "krvntabl.sys.new", "KRVNVTX.SYS.NEW", "krvnuser.sys.new",
        "netlog.bak", "NetConfg.Bak", "mailrout.sys.new", "netcrash.new", "krvnhelp.txt",
        ".kvn-keep", ".KVN-rcv-abc123", ".kvn-zm-x", "20261224.001", "password.sys", "DIR.DIR",
        "Downloads"}) {
    EXPECT_FALSE(storable_name(name)) << name;
  }
  // Near misses of the refused names, to keep the rule from growing too wide: "msg.003" is refused
  // but "msgs.003" is not, and eight digits with a three-digit extension are refused but seven
  // with three, or eight with two, are not.
  for (const char* name : {"report.txt", "a.sfl", "5.sfl.txt", "x5.ml", "mail.txt", "mailbox.chk",
                           "msg.txt", "msgs.003", "netlog.txt", "...", ".profile", "tabl.bak",
                           "2026122.001", "20261224.01", "kvn.txt", "netlogs.sys"}) {
    EXPECT_TRUE(storable_name(name)) << name;
  }
}

TEST(NamesTest, PatternsWithAPathPartAreTold) {
  // ".." counts as a path even without a separator, while "..." and "a..b" below do not, so a
  // plain search for two dots would be wrong.
  for (const char* p : {"../*", "..", "sub/*.txt", "..\\..\\*.*", "C:*.*", "/etc/*"}) {
    EXPECT_TRUE(pattern_has_path(p)) << p;
  }
  for (const char* p : {"*.*", "...", "a..b", "*.zip", "?"}) EXPECT_FALSE(pattern_has_path(p)) << p;
}

// The length is given explicitly because the messages hold NULs between their fields; built from
// the pointer alone, the string would end after the first one.
std::string buf(size_t n) { return std::string(reinterpret_cast<const char*>(cmd_buf), n); }

TEST(OfferTest, NameNulBlocksAsUnsigned16BitNulThenZeros) {
  struct Case {
    long long size;
    const char* blocks;
  };
  // Whole blocks of 128 bytes, rounded down and kept modulo 65536: 300 gives 2, 1000 gives 7. 64
  // MiB is 524288 blocks, which wraps to 0, and 1280 bytes more give 10.
  const Case cases[] = {{0, "0"}, {300, "2"}, {1000, "7"}, {128, "1"}, {65535LL * 128, "65535"},
                        {65536LL * 128, "0"}, {64LL << 20, "0"}, {(64LL << 20) + 1280, "10"}};
  for (const Case& c : cases) {
    // A non-zero fill, so any padding byte the composer fails to clear shows up in the comparison.
    std::memset(cmd_buf, 0x55, kCmdBufSize);
    ASSERT_TRUE(compose_offer("REPORT.TXT", c.size));
    // The NUL is added as a char; as the string literal "\0" it would add nothing.
    std::string expect = std::string("REPORT.TXT") + '\0' + c.blocks;
    expect.resize(kOfferLength, '\0');
    EXPECT_EQ(buf(kOfferLength), expect) << c.size;
  }
}

TEST(OfferTest, NameThatDoesNotFitIsNotComposed) {
  std::memset(cmd_buf, 0x55, kCmdBufSize);
  EXPECT_TRUE(compose_offer(std::string(124, 'n'), 1000));  // name, NUL, "7", NUL: 127 bytes
  EXPECT_FALSE(compose_offer(std::string(125, 'n'), 1000));
  // 121 characters, NUL, "65535" and NUL come to 128 bytes, one more than the longest offer
  // accepted above. The room for a name thus depends on the digits of the block count.
  EXPECT_FALSE(compose_offer(std::string(121, 'n'), 65535LL * 128));  // five digits
  EXPECT_FALSE(compose_offer("", 1));
}

TEST(SendCommandTest, PathBlocksBytesAndTheProtocolCharacter) {
  std::string path = "/home/sysop/out/notes.txt";
  ASSERT_EQ(compose_send_file(NET_SEND_FILE_PROTO, path, 1000), kFixedCmdLength);
  // The command byte comes first, then path, blocks and bytes, each ended by a NUL, and last the
  // protocol character.
  std::string expect = std::string(1, '\x1e') + path + '\0' + "7" + '\0' + "1000" + '\0' + "3";
  expect.resize(kFixedCmdLength, '\0');
  EXPECT_EQ(buf(kFixedCmdLength), expect);

  ASSERT_EQ(compose_send_file(NET_SEND_FILE, "gone.txt", -1), kFixedCmdLength);
  // A size of -1 is still composed, with 0 blocks and the -1 sent as text; this command carries no
  // protocol character.
  expect = std::string(1, '\x07') + "gone.txt" + '\0' + "0" + '\0' + "-1" + '\0';
  expect.resize(kFixedCmdLength, '\0');
  // The buffer still held the longer first command, so a match here also shows that its tail was
  // cleared.
  EXPECT_EQ(buf(kFixedCmdLength), expect);

  // Command byte, 120 characters and NUL, "7" and NUL, "1000" and NUL make 129 bytes. The result
  // is length 0, not a shortened path.
  EXPECT_EQ(compose_send_file(NET_SEND_FILE, std::string(120, 'p'), 1000), 0u);
}

}  // namespace
}  // namespace kvn
