#include "installer_program.hpp"

int main() { vd::app::run_installer_program(); }
