// Runs another program (a tool of the build or of the system) as a child process whose standard
// output and error come back through pipes, every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class Program {
 public:
  // Starts argv[0] (looked up on PATH when it holds no slash) with argv. Throws when it cannot
  // fork; a program that cannot be run ends with status 127.
  explicit Program(const std::vector<std::string>& argv);
  // Kills and reaps a child that is still running.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The next line of standard output without its newline; false at the end of the output or
  // when none came within limit.
  bool ReadLine(std::string& line, std::chrono::milliseconds limit);
  void Signal(int sig);
  // Reads the rest of both outputs and waits for the end, at most limit in all; the exit
  // status, or -1 when the child was ended by a signal or had to be killed at the limit.
  int Wait(std::chrono::milliseconds limit);
  // What the child wrote and no ReadLine took, complete once Wait returned.
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  // Reads what is there from the open outputs, waiting at most until deadline for some.
  // false when both are at their end.
  bool Pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

struct ProgramResult {
  int status = -1;  // as Program::Wait gives it
  std::string out;
  std::string err;
};

// Runs argv to its end, at most limit.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace testsupport
