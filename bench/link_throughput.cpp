// Pushes 1 GiB through one exec channel into `cat >/dev/null` on the tablet bench, first with the
// installer's SSH connection, then with the OpenSSH client in the same run, and prints both rates,
// their ratio and the peak memory of this process. Needs root (the bench lives in namespaces).
// Usage: link_throughput [MiB] (default 1024).

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "device/remote_command.hpp"
#include "device/tablet_session.hpp"
#include "tablet_bench.hpp"
#include "test_support.hpp"

using namespace vd::runtime;
using namespace vd::bench;

// Measures the same stream of zero bytes over two SSH clients against one simulated tablet, so
// both rates come from the same machine state. The setup order matters: the fresh key has to be in
// the scenario before the bench starts, and the client scope has to be entered before either
// client connects. The installer's side logs in with the bench's password and is timed from
// opening the channel, after login; the OpenSSH side uses the key, and its time includes
// connecting. A failed step ends the program with 1 before the figures are printed.
int main(int argc, char** argv) {
  if (!vd::testing::running_as_root()) {
    std::puts("link_throughput: needs root (the server runs in private namespaces)");
    return 0;
  }
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::uint64_t total = mib << 20;
  vd::testing::TempDir keys;
  auto client_key = keys.path() / "client";
  std::system(
      ("ssh-keygen -q -t ed25519 -N '' -f " + client_key.string() + " </dev/null >/dev/null")
          .c_str());
  auto scenario = vd::tablet_bench::Scenario::paper_pro();
  // The key file ends in a newline, which is stripped so that the entry holds the bare key line.
  std::string public_line = vd::testing::read_file(client_key.string() + ".pub");
  while (!public_line.empty() && public_line.back() == '\n') public_line.pop_back();
  scenario.authorized_keys.push_back(public_line);
  auto bench = vd::tablet_bench::TabletBench::start(scenario);
  if (!bench.ok()) {
    std::fprintf(stderr, "the tablet bench did not start: %s\n", bench.error().joined().c_str());
    return 1;
  }
  // This thread, the connection thread it starts and the client it runs all reach the tablet.
  auto scope = (*bench)->enter_client();

  auto session = connect_tablet(vd::tablet_bench::kTabletAddress, "root",
                                TabletCredentials((*bench)->password()), std::nullopt, nullptr);
  if (!session.ok()) {
    std::fprintf(stderr, "connect failed: %s\n", session.error().joined().c_str());
    return 1;
  }

  // Read after the login, so the growth reported covers the transfer, its 256 KiB buffer included,
  // and not the handshake.
  long rss_before = peak_rss_kib();
  std::string buffer(256 * 1024, '\0');
  auto start = Clock::now();
  auto channel = open_command_channel(*session);
  if (!channel.ok() || !channel_exec(**channel, "cat >/dev/null").ok()) {
    std::fprintf(stderr, "cannot start the remote cat\n");
    return 1;
  }
  // Whole buffers land exactly on the total, since each MiB is four of them: 1024 MiB takes 4096
  // writes.
  for (std::uint64_t sent = 0; sent < total; sent += buffer.size()) {
    auto written = (*channel)->write(buffer);
    if (!written.ok()) {
      std::fprintf(stderr, "write failed: %s\n", written.error().joined().c_str());
      return 1;
    }
  }
  // The remote cat exits only once its input ends; without this the loop below would wait for an
  // exit status that never comes.
  if (!(*channel)->send_eof().ok()) return 1;
  std::optional<std::uint32_t> status;
  // Reading on to the close keeps the clock running until the tablet has consumed everything. A
  // failed read also ends the loop, and if no status came before it, the check below fails, as an
  // empty optional never equals 0.
  while (true) {
    auto message = (*channel)->next_message();
    if (!message.ok() || message->kind == ChannelMessage::Kind::kClosed) break;
    if (message->kind == ChannelMessage::Kind::kExitStatus) status = message->exit_status;
  }
  double ours = seconds_since(start);
  long rss_after = peak_rss_kib();
  if (status != 0u) {
    std::fprintf(stderr, "remote cat did not exit 0\n");
    return 1;
  }

  std::string ssh = "head -c " + std::to_string(total) +
                    " /dev/zero | ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
                    "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
                    client_key.string() + " root@" + vd::tablet_bench::kTabletAddress +
                    " 'cat >/dev/null'";
  start = Clock::now();
  // The shell returns the status of the pipeline's last command, so this is the exit code of ssh
  // and not of head.
  int status_code = std::system(ssh.c_str());
  int rc = WIFEXITED(status_code) ? WEXITSTATUS(status_code) : -1;
  double reference = seconds_since(start);
  if (rc != 0) {
    std::fprintf(stderr, "the OpenSSH client failed (%d)\n", rc);
    return 1;
  }

  double mb = static_cast<double>(total) / 1e6;
  std::printf("bytes pushed:        %llu\n", static_cast<unsigned long long>(total));
  std::printf("installer link:      %.0f MB/s (%.2f s)\n", mb / ours, ours);
  std::printf("OpenSSH client:      %.0f MB/s (%.2f s)\n", mb / reference, reference);
  // The byte count cancels out, so the ratio of rates is the inverse ratio of times: 4 s for
  // OpenSSH against 5 s here gives 80%.
  std::printf("ratio:               %.1f%% of OpenSSH\n", 100.0 * reference / ours);
  std::printf("peak memory:         %ld KiB before the transfer, %ld KiB after\n", rss_before,
              rss_after);
  return 0;
}
