/*
 * Starts the installer with the boot-profile document compiled into this program.
 */
#include "installer_program.hpp"
#include "shipped_boot_profiles.hpp"

int main() { vd::app::run_installer_program(vd::app::shipped_boot_profiles_json()); }
