/*
 * A child process is forked with its two output streams on pipes, and the parent gathers both
 * through one poll loop, Pump, which ReadLine and Wait drive with a deadline. The bytes collect in
 * out_ and err_, and ReadLine cuts finished lines off the front of out_. Wait drains the pipes
 * before it reaps the child, so a child with much to write cannot block on a full pipe. Once
 * reaped_ is set, Signal and the destructor leave the pid alone, as the system may give it to
 * another process.
 */
#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline already past gives 0, because poll takes a negative timeout as no limit at all.
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Program::Program(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("Program: pipe failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("Program: pipe failed");
  }
  // Built before the fork, so that the child has nothing to allocate between fork and exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execvp(args[0], args.data());
    // _exit leaves out the exit handlers and stdio buffers that the child inherited from the test
    // program.
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (pid_ < 0) {
    CloseFd(out_fd_);
    CloseFd(err_fd_);
    throw std::runtime_error("Program: fork failed");
  }
}

Program::~Program() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

bool Program::Pump(Clock::time_point deadline) {
  // poll passes over a negative descriptor, so a closed stream keeps its slot and i still tells
  // output from error.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  // A timeout is not the end of the output, hence true; the callers check the deadline themselves.
  if (poll(fds, 2, MillisUntil(deadline)) <= 0) return true;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n <= 0) {
      CloseFd(i == 0 ? out_fd_ : err_fd_);
    } else {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Program::ReadLine(std::string& line, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    size_t nl = out_.find('\n');
    if (nl != std::string::npos) {
      line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      return true;
    }
    if (out_fd_ < 0 || Clock::now() >= deadline) return false;
    Pump(deadline);
  }
}

void Program::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

int Program::Wait(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline && Pump(deadline)) {
  }
  // A descriptor that turns readable when the child ends (the C library of the platform has no
  // usable wrapper for the call).
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, 1, MillisUntil(deadline));
    ::close(pidfd);
  }
  int status = 0;
  // Not ended by the deadline: the child is killed, and the blocking waitpid then reaps it.
  if (waitpid(pid_, &status, WNOHANG) != pid_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    status = -1;
  }
  reaped_ = true;
  status_ = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Program p(argv);
  ProgramResult r;
  r.status = p.Wait(limit);
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

}  // namespace testsupport
