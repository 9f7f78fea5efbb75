#pragma once

// Runs this test program again as a child with `--child NAME ARG`, for checks that need a second
// process (locks, crashes). Child actions are registered with VD_CHILD_ACTION and run by test_main.cpp.

#include <functional>
#include <map>
#include <string>

namespace vd::testing {

using ChildAction = std::function<int(const std::string& argument)>;
std::map<std::string, ChildAction>& child_actions();

struct ChildActionRegistrar {
  ChildActionRegistrar(const std::string& name, ChildAction action) { child_actions()[name] = std::move(action); }
};

#define VD_CHILD_ACTION(name)                                                                 \
  static int vd_child_##name(const std::string& argument);                                    \
  static ::vd::testing::ChildActionRegistrar vd_child_registrar_##name(#name, vd_child_##name); \
  static int vd_child_##name(const std::string& argument)

// A started child; `wait` answers its exit code.
class Child {
 public:
  Child(const std::string& action, const std::string& argument);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // True while the child has not ended.
  bool running();
  int wait();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace vd::testing
