// Shared test helpers: a scratch directory the test runs in, and a clean slate of global state.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kvn::test {

// Makes a fresh directory under /tmp, makes it the current directory, and removes it (and goes
// back) when the test ends.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
 private:
  std::string path_;
  std::string old_cwd_;
};

// The folders' single instances from common/ up to `top` back to their start. The tests of a
// folder reset that folder and those beneath it, and need nothing of the folders above.
enum class Layer { common, serial, transfer, exchange, msgbase };
void reset_state(Layer top);

// The names in a directory, sorted ("." and ".." left out).
std::vector<std::string> entries(const std::string& dir);

// A command of the fixed 127-byte form: the code, `a`, a NUL, `b`, zero fill.
std::string fixed_cmd(int code, const std::string& a, const std::string& b);

// Runs `body` as a plain program's main would, for death tests: an end it throws (a crash, the
// normal end, a refused table file) is told on stderr ("crash 203", "normal exit 0") after its own
// text, and ends the process with the plain exit status. A body that returns returns.
void as_program(const std::function<void()>& body);

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
std::vector<unsigned char> read_bytes(const std::string& path);

// Runs a program with arguments, in `cwd`; returns its exit status and fills `output` with what
// it wrote on stdout and stderr.
int run_capture(const std::vector<std::string>& argv, const std::string& cwd, std::string& output,
                const std::string& input = "");

// The same with standard output and standard error kept apart (run under sh -c with redirections).
int run_split(const std::vector<std::string>& argv, const std::string& cwd, std::string& out,
              std::string& err);

std::string bin(const std::string& program);  // path of a built program

// `kvnhost init HOST --id 1-555-0100 --name Alpha` run in `cwd`: a fresh host Alpha; the exit
// status, with what it wrote in `output`.
int init_alpha_host(const std::string& host, const std::string& cwd, std::string& output);

// Each line followed by a newline, so that a failed comparison of lists prints readably.
std::string joined_lines(const std::vector<std::string>& lines);

// Loopback TCP for tests of the virtual modem: a port nobody listens on now, a listener that takes
// calls into its backlog and never answers (its port in `port`), and a plain connection (-1 when
// refused).
int free_tcp_port();
int loopback_listener(int& port);
int loopback_connect(int port);

}  // namespace kvn::test
