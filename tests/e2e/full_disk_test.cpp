// A disk that cannot take what the networker must write back: the table file at exit. The write
// goes to a temporary name first; what stands under that name makes it fail without privileges:
// a directory (the new file cannot be made) or a link to /dev/full (made, but every write of it
// fails with "No space left on device", as on a full disk).
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/whole_call.h"
#include "platform/platform.h"

namespace kvn::e2e {
namespace {

struct InTheWay {
  const char* name;
  int error;  // the errno the net log names
  bool (*block)(const std::string& path);
};

void PrintTo(const InTheWay& w, std::ostream* os) { *os << w.name; }

const InTheWay kInTheWay[] = {
    {"a_directory", 21, [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }},
    {"a_full_disk", 28, [](const std::string& p) { return symlink("/dev/full", p.c_str()) == 0; }},
};

class FullDisk : public WholeCall, public ::testing::WithParamInterface<InTheWay> {
 protected:
  std::string a(const std::string& name) const { return alpha_ + "/" + name; }
};

// Before, "Can't make krvntabl.sys (28: No space left on device)" left the host without a table
// file and the next start ended with status 2 until the sysop recovered. Now the table as loaded
// goes back under its own name.
TEST_P(FullDisk, TableThatCannotBeWrittenAtExitIsPutBackAsLoaded) {
  add_nodes({}, {});
  const std::string table = read_file(a("krvntabl.sys"));
  start_alpha();
  ASSERT_FALSE(file_exists(a("krvntabl.sys")));
  ASSERT_TRUE(GetParam().block(a("krvntabl.sys.new")));
  stop_alpha();  // exit status 0, as always

  EXPECT_TRUE(read_file(a("krvntabl.sys")) == table);
  Lines log = netlog(alpha_);
  EXPECT_TRUE(has(log, "40:Can't make krvntabl.sys (" + std::to_string(GetParam().error) +
                           "): put back as loaded"))
      << ::testing::PrintToString(log);
  std::string console = read_file(scratch_.file("alpha.out"));
  EXPECT_NE(console.find("Can't make krvntabl.sys"), std::string::npos) << console;
  EXPECT_NE(console.find("put back"), std::string::npos) << console;

  // The next run starts: the host is never left without its table.
  struct stat st;
  if (lstat(a("krvntabl.sys.new").c_str(), &st) == 0) {
    ASSERT_EQ(S_ISDIR(st.st_mode) ? rmdir(a("krvntabl.sys.new").c_str())
                                  : unlink(a("krvntabl.sys.new").c_str()),
              0);
  }
  std::string out;
  setenv("KVN_COM1", ("tcp:listen=127.0.0.1:" + std::to_string(port_a_)).c_str(), 1);
  EXPECT_EQ(test::run_capture({bin("KVNnetworker"), "callout_local"}, alpha_, out), 0) << out;
  unsetenv("KVN_COM1");
  EXPECT_NE(out.find("Net start"), std::string::npos) << out;
  EXPECT_TRUE(file_exists(a("krvntabl.sys")));
}

INSTANTIATE_TEST_SUITE_P(InTheWay, FullDisk, ::testing::ValuesIn(kInTheWay),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvn::e2e
