// The Debian package as a sysop gets it: built by CPack from this build, unpacked into a scratch
// root, and the programs run from there; its service units checked by systemd-analyze where the
// machine has it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn {
namespace {

using test::read_file;
using test::ScratchDir;

std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  int rc = test::run_capture({"sh", "-c", cmd}, "", out);
  if (status) *status = rc;
  return out;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string build = std::string(KVN_BIN_DIR) + "/..";
    int rc = 0;
    std::string out = sh("cpack -G DEB --config '" + build + "/CPackConfig.cmake' -B '" +
                             dir.path() + "/out' >'" + dir.path() + "/cpack.log' 2>&1 || { cat '" + dir.path() +
                             "/cpack.log'; exit 1; }; ls '" + dir.path() + "'/out/*.deb",
                         &rc);
    ASSERT_EQ(rc, 0) << out;
    deb = out.substr(0, out.find('\n'));
    root = dir.file("root");
    out = sh("dpkg-deb -x '" + deb + "' '" + root + "'", &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  int run(const std::string& program, std::vector<std::string> args, const std::string& cwd,
          std::string& out) {
    args.insert(args.begin(), root + "/usr/bin/" + program);
    return test::run_capture(args, cwd, out);
  }
  ScratchDir dir;
  std::string deb, root;
};

TEST_F(Package, HoldsThePartsAndDependsOnLrzsz) {
  std::string depends = sh("dpkg-deb -f '" + deb + "' Depends");
  EXPECT_NE(depends.find("lrzsz"), std::string::npos) << depends;
  const char* programs[] = {"KVNnetworker", "PeeKLeDGeR", "LoGMaKeR", "kvnhost", "kvnxfer"};
  for (const char* p : programs) {
    EXPECT_TRUE(file_exists(root + "/usr/bin/" + p)) << p;
    std::string page = root + "/usr/share/man/man1/" + p + ".1.gz";
    ASSERT_TRUE(file_exists(page)) << p;
    // The page must format without a complaint from the formatter (where there is one).
    int rc = 0;
    std::string warnings =
        sh("! command -v groff >/dev/null || gzip -dc '" + page + "' | groff -man -ww -z 2>&1", &rc);
    EXPECT_EQ(warnings, "") << p;
  }
  // KVNnetworker's page and its --help name every option of the line.
  std::string page = sh("gzip -dc '" + root + "/usr/share/man/man1/KVNnetworker.1.gz'");
  std::string help;
  ASSERT_EQ(run("KVNnetworker", {"--help"}, dir.path(), help), 0) << help;
  for (const char* option : {"telnet", "tls", "cert=", "key=", "ca=", "phonebook=", "speed=", "throttle",
                             "clocal", "stdio"}) {
    EXPECT_NE(page.find(option), std::string::npos) << option;
    EXPECT_NE(help.find(option), std::string::npos) << option << "\n" << help;
  }
  for (const char* f : {"copyright", "changelog.gz"}) {
    EXPECT_TRUE(file_exists(root + "/usr/share/doc/kvnnet/" + f)) << f;
  }
  for (const char* f : {"lib/systemd/system/kvnnet@.service", "lib/systemd/system/kvnnet-callout@.service",
                        "lib/systemd/system/kvnnet-web@.service",
                        "lib/systemd/system/kvnnet-callout@.timer", "lib/sysusers.d/kvnnet.conf",
                        "share/doc/kvnnet/examples/netconfg.inp", "share/doc/kvnnet/examples/phonebook",
                        "share/doc/kvnnet/examples/kvnnet-answer.socket",
                        "share/doc/kvnnet/examples/kvnnet-answer@.service",
                        "share/doc/kvnnet/sysop-guide.md"}) {
    EXPECT_TRUE(file_exists(root + "/usr/" + f)) << f;
  }
}

// Debian's package checker finds nothing: no error, no warning.
TEST_F(Package, LintianFindsNothing) {
  if (std::system("command -v lintian >/dev/null 2>&1") != 0) GTEST_SKIP() << "no lintian on this machine";
  std::string out = sh("lintian --tag-display-limit 0 '" + deb + "' 2>&1");
  std::string tags;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) tags += line + "\n";
    at = end == std::string::npos ? out.size() : end + 1;
  }
  EXPECT_EQ(tags, "") << out;
  std::string maintainer = sh("dpkg-deb -f '" + deb + "' Maintainer");
  EXPECT_EQ(maintainer.find("localhost"), std::string::npos) << maintainer;
}

// `cmake --install` into another prefix: the units name the programs where that install put them.
TEST_F(Package, UnitsFollowTheInstallPrefix) {
  std::string build = std::string(KVN_BIN_DIR) + "/..";
  std::string prefix = dir.file("local");
  int rc = 0;
  std::string out = sh("cmake --install '" + build + "' --prefix '" + prefix + "' 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  for (const char* unit : {"kvnnet@.service", "kvnnet-callout@.service"}) {
    std::string text = read_file(prefix + "/lib/systemd/system/" + unit);
    EXPECT_NE(text.find("ExecStart=" + prefix + "/bin/KVNnetworker "), std::string::npos) << unit << text;
    EXPECT_NE(text.find("ExecStartPre=" + prefix + "/bin/kvnhost check --config"), std::string::npos)
        << unit << text;
    EXPECT_EQ(text.find("/usr/bin"), std::string::npos) << unit << text;
  }
  std::string web = read_file(prefix + "/lib/systemd/system/kvnnet-web@.service");
  EXPECT_NE(web.find("ExecStart=" + prefix + "/bin/kvnhost "), std::string::npos) << web;
  EXPECT_EQ(web.find("/usr/bin"), std::string::npos) << web;
  std::string example = read_file(prefix + "/share/doc/kvnnet/examples/kvnnet-answer@.service");
  EXPECT_NE(example.find("ExecStart=" + prefix + "/bin/KVNnetworker"), std::string::npos) << example;
  EXPECT_TRUE(file_exists(prefix + "/bin/KVNnetworker"));
}

// A host made, its log made and listed, and a callout pass, all by the installed programs.
TEST_F(Package, ProgramsRunFromTheScratchRoot) {
  std::string out;
  ASSERT_EQ(run("kvnhost", {"init", "host", "--id", "1-555-0100", "--name", "Alpha"}, dir.path(), out), 0)
      << out;
  std::string host = dir.file("host");
  ASSERT_EQ(run("LoGMaKeR", {}, host, out), 0) << out;
  setenv("KVN_COM1", "tcp:listen=127.0.0.1:0", 1);
  ASSERT_EQ(run("KVNnetworker", {"callout"}, host, out), 0) << out;
  unsetenv("KVN_COM1");
  EXPECT_NE(out.find("line: tcp:listen=127.0.0.1:0"), std::string::npos) << out;
  ASSERT_EQ(run("PeeKLeDGeR", {"--iso", "net/netlog.sys"}, host, out), 0) << out;
  EXPECT_NE(out.find(" Net start\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Net exit\n"), std::string::npos) << out;
  ASSERT_EQ(run("kvnxfer", {"--version"}, host, out), 0) << out;
  EXPECT_EQ(out.rfind("kvnxfer ", 0), 0u) << out;
}

// kvnxfer starts twice a transfer and serves only the stdio line: it must not load the TLS or
// journal libraries the networker's other lines and its service use (each costs every start its
// mapping and relocation). The networker itself still needs TLS.
TEST_F(Package, KvnxferLoadsNoLibraryOfTheOtherLines) {
  if (std::system("command -v readelf >/dev/null 2>&1") != 0) GTEST_SKIP() << "no readelf on this machine";
  int rc = 0;
  std::string needed = sh("readelf -d '" + root + "/usr/bin/kvnxfer' | grep NEEDED", &rc);
  ASSERT_EQ(rc, 0) << needed;
  for (const char* library : {"libssl", "libcrypto", "libsystemd"}) {
    EXPECT_EQ(needed.find(library), std::string::npos) << library << "\n" << needed;
  }
  std::string networker = sh("readelf -d '" + root + "/usr/bin/KVNnetworker' | grep NEEDED", &rc);
  EXPECT_NE(networker.find("libssl"), std::string::npos) << networker;
}

// The units as systemd reads them; their programs are the scratch root's, so the paths are
// rewritten to point there. systemd-analyze treats an unknown key as a warning only, so its
// output must be empty as well.
TEST_F(Package, ServiceUnitsVerify) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no systemd-analyze on this machine";
  }
  std::string units = dir.file("units");
  std::string cmd = "mkdir '" + units + "' && cd '" + units + "' && " +
                    "for f in '" + root + "'/usr/lib/systemd/system/* '" + root +
                    "'/usr/share/doc/kvnnet/examples/kvnnet-answer*; do "
                    "n=$(basename \"$f\" | sed 's/@\\./@alpha./'); "
                    "sed 's|/usr/bin/|" + root + "/usr/bin/|' \"$f\" >\"$n\"; "
                    "cp \"$n\" \"$(basename \"$f\")\" 2>/dev/null; done && "
                    "systemd-analyze verify --man=no ./kvnnet@alpha.service "
                    "./kvnnet-callout@alpha.service ./kvnnet-callout@alpha.timer ./kvnnet-web@alpha.service "
                    "./kvnnet-answer.socket ./kvnnet-answer@alpha.service 2>&1";
  int rc = 0;
  std::string out = sh(cmd, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "") << out;
}

}  // namespace
}  // namespace kvn
