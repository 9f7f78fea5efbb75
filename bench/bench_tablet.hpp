#pragma once

// The two sides the benches measure on the simulated tablet: the installer's session, and the
// OpenSSH client as the reference, logging in with a key of its own (made in the bench's folder and
// added to the tablet's authorized keys).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/error.hpp"
#include "device/tablet_session.hpp"
#include "tablet_bench.hpp"

namespace vd::bench {

// The installer's session, logged in by password; call it inside the client namespace.
inline Result<runtime::TabletSession> connect_installer(const tablet_bench::TabletBench& bench) {
  auto session = runtime::connect_tablet(tablet_bench::kTabletAddress, "root",
                                         runtime::TabletCredentials(bench.password()),
                                         bench.host_key_fingerprint(), nullptr);
  return std::move(session).context("connect failed");
}

// The client's command up to and including "root@10.11.99.1"; run it inside the client namespace.
inline Result<std::string> prepare_reference_ssh(const tablet_bench::TabletBench& bench) {
  namespace fs = std::filesystem;
  const fs::path key = bench.dir() / "reference-key";
  const fs::path known = bench.dir() / "reference-known-hosts";
  std::ofstream(known) << tablet_bench::kTabletAddress << " " << bench.host_public_key() << "\n";
  auto made =
      bench.run_client_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
  std::ifstream pub_in(key.string() + ".pub");
  std::string pub((std::istreambuf_iterator<char>(pub_in)), std::istreambuf_iterator<char>());
  if (!made.ok() || made->exit_status != 0 ||
      !bench.run_on_tablet("cat >>/home/root/.ssh/authorized_keys", pub).ok()) {
    return Error("cannot prepare the reference client");
  }
  return "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
         known.string() + " -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -i " +
         key.string() + " root@" + tablet_bench::kTabletAddress;
}

}  // namespace vd::bench
