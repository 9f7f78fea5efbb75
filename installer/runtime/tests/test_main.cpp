/*
 * Runs the tests or, when started with --child, a single named action whose result becomes the
 * exit code. This lets a test start a second real process from its own executable: Child launches
 * the executable again with an action name and one argument, and main looks the name up in the
 * shared table. Actions must be registered during static initialization, because the child does
 * the lookup before any test runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "child_process.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vd::testing {

// The table is built on first use, so registrations from other source files work in whatever order
// their initializers run.
std::map<std::string, ChildAction>& child_actions() {
  static std::map<std::string, ChildAction> actions;
  return actions;
}

#ifdef _WIN32
struct Child::Impl {
  PROCESS_INFORMATION info{};
};

Child::Child(const std::string& action, const std::string& argument) : impl_(new Impl) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --child ";
  command += std::wstring(action.begin(), action.end()) + L" \"";
  command += std::wstring(argument.begin(), argument.end()) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The command line is passed as a writable buffer because CreateProcessW may modify it.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &impl_->info)) {
    ADD_FAILURE() << "cannot start child " << GetLastError();
  }
}
Child::~Child() {
  if (impl_->info.hProcess) {
    if (running()) TerminateProcess(impl_->info.hProcess, 1);
    CloseHandle(impl_->info.hProcess);
    CloseHandle(impl_->info.hThread);
  }
  delete impl_;
}
bool Child::running() { return WaitForSingleObject(impl_->info.hProcess, 0) == WAIT_TIMEOUT; }
int Child::wait() {
  WaitForSingleObject(impl_->info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->info.hProcess, &code);
  return static_cast<int>(code);
}
#else
struct Child::Impl {
  pid_t pid = -1;
  int status = -1;
  bool reaped = false;
};

Child::Child(const std::string& action, const std::string& argument) : impl_(new Impl) {
  impl_->pid = fork();
  if (impl_->pid == 0) {
    execl("/proc/self/exe", "child", "--child", action.c_str(), argument.c_str(), static_cast<char*>(nullptr));
    // Reached only if the exec fails; _exit keeps the forked copy from running the parent's exit
    // handlers.
    _exit(127);
  }
}
Child::~Child() {
  // Once reaped, the process id may belong to another process and must not be signalled.
  if (impl_->pid > 0 && !impl_->reaped) {
    kill(impl_->pid, SIGKILL);
    waitpid(impl_->pid, nullptr, 0);
  }
  delete impl_;
}
bool Child::running() {
  if (impl_->reaped) return false;
  // With WNOHANG the call returns 0 while the child still runs. A finished child is reaped here,
  // so its status is kept for wait().
  pid_t r = waitpid(impl_->pid, &impl_->status, WNOHANG);
  if (r == impl_->pid) impl_->reaped = true;
  return !impl_->reaped;
}
int Child::wait() {
  if (!impl_->reaped) {
    waitpid(impl_->pid, &impl_->status, 0);
    impl_->reaped = true;
  }
  // Death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
  return WIFEXITED(impl_->status) ? WEXITSTATUS(impl_->status) : 128 + WTERMSIG(impl_->status);
}
#endif

}  // namespace vd::testing

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    auto& actions = vd::testing::child_actions();
    auto it = actions.find(argv[2]);
    // An unknown action gives 126, distinct from the 127 of a failed exec.
    return it == actions.end() ? 126 : it->second(argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
