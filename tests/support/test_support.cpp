#include "support/test_support.h"

#include <climits>
#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kvn::test {

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/kvntest.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir");
}

ScratchDir::~ScratchDir() {
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
  }
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::string s = read_file(path);
  return std::vector<unsigned char>(s.begin(), s.end());
}

int run_capture(const std::vector<std::string>& argv, const std::string& cwd, std::string& output,
                const std::string& input) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  output.clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_split(const std::vector<std::string>& argv, const std::string& cwd, std::string& out,
              std::string& err) {
  std::string cmd = "cd '" + cwd + "' &&";
  for (const auto& a : argv) cmd += " '" + a + "'";
  std::string out_file = cwd + "/.run_split.out", err_file = cwd + "/.run_split.err";
  cmd += " </dev/null >'" + out_file + "' 2>'" + err_file + "'";
  int status = std::system(cmd.c_str());
  out = read_file(out_file);
  err = read_file(err_file);
  unlink(out_file.c_str());
  unlink(err_file.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string bin(const std::string& program) { return std::string(KVN_BIN_DIR) + "/" + program; }

namespace {

int bound_loopback_socket(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int free_tcp_port() {
  int port = 0;
  close(bound_loopback_socket(port));
  return port;
}

int loopback_listener(int& port) {
  int fd = bound_loopback_socket(port);
  listen(fd, 4);
  return fd;
}

int loopback_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kvn::test
