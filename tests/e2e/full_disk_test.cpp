// A disk that cannot take what the networker must write back: the table file at exit. A write that
// fails is made by a directory standing under the temporary name the write uses, which fails the
// same way a full disk does (the new file cannot be made) and needs no privileges.
#include <sys/stat.h>

#include "e2e/whole_call.h"
#include "platform/platform.h"

namespace kvn::e2e {
namespace {

class FullDisk : public WholeCall {
 protected:
  std::string a(const std::string& name) const { return alpha_ + "/" + name; }
};

// Before, "Can't make krvntabl.sys" left the host without a table file and the next start ended
// with status 2 until the sysop recovered. Now the table as loaded goes back under its own name.
TEST_F(FullDisk, TableThatCannotBeWrittenAtExitIsPutBackAsLoaded) {
  add_nodes({}, {});
  const std::string table = read_file(a("krvntabl.sys"));
  start_alpha();
  ASSERT_FALSE(file_exists(a("krvntabl.sys")));
  ASSERT_EQ(mkdir(a("krvntabl.sys.new").c_str(), 0755), 0);
  stop_alpha();  // exit status 0, as always

  EXPECT_TRUE(read_file(a("krvntabl.sys")) == table);
  Lines log = netlog(alpha_);
  EXPECT_TRUE(has(log, "40:Can't make krvntabl.sys (21): put back as loaded"));
  std::string console = read_file(scratch_.file("alpha.out"));
  EXPECT_NE(console.find("Can't make krvntabl.sys"), std::string::npos) << console;
  EXPECT_NE(console.find("put back"), std::string::npos) << console;

  // The next run starts: the host is never left without its table.
  rmdir(a("krvntabl.sys.new").c_str());
  std::string out;
  setenv("KVN_COM1", ("tcp:listen=127.0.0.1:" + std::to_string(port_a_)).c_str(), 1);
  EXPECT_EQ(test::run_capture({bin("KVNnetworker"), "callout_local"}, alpha_, out), 0) << out;
  unsetenv("KVN_COM1");
  EXPECT_NE(out.find("Net start"), std::string::npos) << out;
  EXPECT_TRUE(file_exists(a("krvntabl.sys")));
}

}  // namespace
}  // namespace kvn::e2e
