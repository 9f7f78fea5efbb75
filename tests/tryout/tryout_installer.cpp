// The installer's program as src/main.cpp runs it, for the try-out without a tablet: after its
// set-up it points the program at the catalog that the try-out's bench publishes (build
// configuration, root certificate, connect-to), read from the file named by its one argument.
//
//   vd-installer-tryout CATALOG_FILE

#include <cstdio>

#include "app_state.hpp"
#include "installer_program.hpp"
#include "published_catalog_file.hpp"
#include "test_boot_profiles.hpp"

int main(int argc, char** argv) {
  using namespace vd;
  if (argc != 2) {
    std::fprintf(stderr, "usage: vd-installer-tryout CATALOG_FILE\n");
    return 2;
  }
  // Read before the window opens; the configuration outlives the program's state.
  static auto catalog = tryout::read_published_catalog(argv[1]);
  if (!catalog) {
    std::fprintf(stderr, "%s\n", catalog.error().joined().c_str());
    return 1;
  }
  app::run_installer_program(vd::testing::test_boot_profiles_json(), [](shell::App& app) -> Status {
    catalog_bench::apply_catalog(*app.state<app::AppState>(), *catalog);
    return {};
  });
}
