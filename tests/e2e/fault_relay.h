// The fault relay (helper_fault_relay) run by a test: a child process between a caller and the
// answering side's virtual modem, with its fault options.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kvn::e2e {

// The relay in a child process; its port from its first line.
struct RelayProcess {
  pid_t pid = -1;
  int port = 0;
  void start(int to, const std::string& report, const std::vector<std::string>& options) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<std::string> args{test::bin("helper_fault_relay"), "--to", std::to_string(to), "--report",
                                    report};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    ASSERT_EQ(std::fscanf(f, "listening %d", &port), 1);
    std::fclose(f);
  }
  ~RelayProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace kvn::e2e
