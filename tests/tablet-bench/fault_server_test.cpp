/*
 * Drives the fault server, and then the bench's own sshd, with a plain libssh client and compares
 * what the client saw with what the server recorded. One helper does a whole client session and
 * returns a record whose fields keep their start values for steps that were not reached, so an
 * assertion can tell how far a run got. The first tests use loopback and a free port; the last one
 * needs root and runs the client inside the bench's client namespace.
 */
#include "fault_server.hpp"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <chrono>
#include <optional>

#include "tablet_bench.hpp"

namespace vd::tablet_bench {
namespace {

using namespace std::chrono_literals;

// One session as the client saw it. The start value -2 of exit_status means that the channel did
// not end in order, which is kept apart from libssh's -1 for a channel that closed without a
// status.
struct ClientRun {
  bool connected = false;
  std::string fingerprint;
  int auth = SSH_AUTH_ERROR;
  std::string output;
  bool eof = false;         // the channel ended in order
  bool read_error = false;  // the connection broke while reading
  bool timed_out = false;   // nothing more arrived within the read limit
  int exit_status = -2;
};

// Hashes the key the server presented into the same "SHA256:..." form that the server reports for
// itself, so the two texts can be compared directly.
std::string fingerprint_of(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return "";
  unsigned char* hash = nullptr;
  size_t len = 0;
  ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  std::string out = text ? text : "";
  ssh_string_free_char(text);
  ssh_clean_pubkey_hash(&hash);
  ssh_key_free(key);
  return out;
}

// A libssh client run: connect, optionally stop when the host key is not the pinned one (before any
// authentication), log in by password, run one command and read until the channel ends.
ClientRun libssh_run(const std::string& host, unsigned port, const std::string& password,
                     const std::string& command, std::optional<std::string> pin = std::nullopt,
                     int read_limit_ms = 3000) {
  ClientRun run;
  ssh_session s = ssh_new();
  bool no = false;
  long timeout = 5;
  // Keeps the ssh configuration files of the machine out of the run, so only the options set here
  // count.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, "root");
  // No known hosts are read or stored; the only host key check is the pin below.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_connect(s) != SSH_OK) {
    ssh_free(s);
    return run;
  }
  run.connected = true;
  run.fingerprint = fingerprint_of(s);
  // Compared before the login call, so a client with another pin leaves run.auth at SSH_AUTH_ERROR
  // and sends no password.
  if (pin && *pin != run.fingerprint) {
    ssh_disconnect(s);
    ssh_free(s);
    return run;
  }
  run.auth = ssh_userauth_password(s, nullptr, password.c_str());
  if (run.auth == SSH_AUTH_SUCCESS) {
    ssh_channel ch = ssh_channel_new(s);
    if (ssh_channel_open_session(ch) == SSH_OK &&
        ssh_channel_request_exec(ch, command.c_str()) == SSH_OK) {
      // The limit covers the whole read and new data does not move it, but it is looked at only
      // after a 100 ms read that brought nothing.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(read_limit_ms);
      char buf[4096];
      while (true) {
        int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 100);
        if (n > 0) {
          run.output.append(buf, static_cast<size_t>(n));
          continue;
        }
        // A dropped connection ends here, with read_error set and eof still false.
        if (n == SSH_ERROR) {
          run.read_error = true;
          break;
        }
        if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) {
          run.eof = true;
          break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          run.timed_out = true;
          break;
        }
      }
      if (run.eof) {
        // An exit status, when one comes, arrives before or with the close.
        for (int i = 0; i < 20 && !ssh_channel_is_closed(ch); ++i)
          ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 50);
        // Gives -1 when the channel closed without a status.
        run.exit_status = ssh_channel_get_exit_status(ch);
      }
    }
    ssh_channel_free(ch);
  }
  ssh_disconnect(s);
  ssh_free(s);
  return run;
}

// The fingerprint of the bench's committed test host key.
const std::string kBenchHostKey = "SHA256:Qg0jXH8oRfUYMhMqJcRHGfHRzLVMM3Lwks89ildwPF0";
const std::string kSecret = "fault-server-test-secret";
// 130 bytes in two lines. The halfway point, 65, falls just after the first newline, so a halved
// output is exactly the line of x.
const std::string kOutput = std::string(64, 'x') + "\n" + std::string(64, 'y') + "\n";

// Starts a server with the shared password and output and exit status 7, which cannot be mistaken
// for the default 0. A failed start is recorded as a test failure and gives null, which the
// callers check.
std::unique_ptr<FaultServer> start_server(Fault fault) {
  FaultServerOptions options;
  options.fault = fault;
  options.password = kSecret;
  options.output = kOutput;
  options.exit_status = 7;
  auto server = FaultServer::start(options);
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error().joined());
  return server.ok() ? std::move(*server) : nullptr;
}

TEST(FaultServer, WellBehavedServerAnswersWithItsOwnHostKey) {
  auto server = start_server(Fault::none);
  ASSERT_TRUE(server);
  auto run = libssh_run("127.0.0.1", server->port(), kSecret, "echo hi");
  EXPECT_EQ(run.auth, SSH_AUTH_SUCCESS);
  EXPECT_EQ(run.output, kOutput);
  EXPECT_TRUE(run.eof);
  EXPECT_EQ(run.exit_status, 7);
  EXPECT_EQ(run.fingerprint, server->host_key_fingerprint());
  EXPECT_EQ(server->commands(), std::vector<std::string>{"echo hi"});
  EXPECT_NE(server->host_key_fingerprint(), kBenchHostKey);
  // The second server shows that a key is made for each server and not once for the process.
  auto other = start_server(Fault::none);
  ASSERT_TRUE(other);
  EXPECT_NE(other->host_key_fingerprint(), server->host_key_fingerprint());
}

TEST(FaultServer, FaultsShowAsTheClientSeesThem) {
  struct Case {
    Fault fault;
    bool full_output;
    bool eof;
    bool timed_out;
    int exit_status;  // -2: the channel never ended in order
  };
  // The drop and the stall both give half the output and no status, and only the stall runs into
  // the read limit. Without an exit status the output is whole, the channel ends in order and
  // libssh answers -1.
  const Case cases[] = {
      {Fault::drop_mid_output, false, false, false, -2},
      {Fault::stall, false, false, true, -2},
      {Fault::no_exit_status, true, true, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    auto server = start_server(c.fault);
    ASSERT_TRUE(server);
    // 700 ms keeps the stall case short; the other two end with the connection or the channel.
    auto run = libssh_run("127.0.0.1", server->port(), kSecret, "cat /x", std::nullopt, 700);
    ASSERT_EQ(run.auth, SSH_AUTH_SUCCESS);
    EXPECT_EQ(run.output, c.full_output ? kOutput : kOutput.substr(0, kOutput.size() / 2));
    EXPECT_EQ(run.eof, c.eof);
    EXPECT_EQ(run.timed_out, c.timed_out);
    EXPECT_EQ(run.exit_status, c.exit_status);
  }
}

TEST(FaultServer, RefusedLoginAndTheAuthenticationRecord) {
  auto refusing = start_server(Fault::refuse_login);
  ASSERT_TRUE(refusing);
  auto run = libssh_run("127.0.0.1", refusing->port(), kSecret, "true");
  EXPECT_EQ(run.auth, SSH_AUTH_DENIED);
  EXPECT_TRUE(refusing->authentication_requested());

  // A client that finds another host key than its pin leaves before any authentication request.
  auto server = start_server(Fault::none);
  ASSERT_TRUE(server);
  auto pinned = libssh_run("127.0.0.1", server->port(), kSecret, "true", kBenchHostKey);
  EXPECT_TRUE(pinned.connected);
  // The TCP connection arrived, yet no login was tried: the pin check came between the two.
  EXPECT_EQ(server->connections(), 1);
  EXPECT_FALSE(server->authentication_requested());
  // A failed attempt counts in the record as well.
  auto wrong = libssh_run("127.0.0.1", server->port(), kSecret + "x", "true");
  EXPECT_EQ(wrong.auth, SSH_AUTH_DENIED);
  EXPECT_TRUE(server->authentication_requested());
}

TEST(FaultServer, LibsshReachesTheBenchFromTheClientNamespace) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto started = TabletBench::start(Scenario::paper_pro());
  ASSERT_TRUE(started.ok()) << started.error().joined();
  auto& bench = **started;
  ClientRun good, bad, pinned_away;
  bench.run_in_client([&] {
    // A client whose pin differs leaves before authenticating: sshd saw no attempt.
    pinned_away = libssh_run(kTabletAddress, 22, bench.password(), "true", kBenchHostKey + "x");
  });
  EXPECT_TRUE(pinned_away.connected);
  // Checked before the logins below, which would turn the record true.
  EXPECT_FALSE(bench.authentication_requested());
  bench.run_in_client([&] {
    good = libssh_run(kTabletAddress, 22, bench.password(),
                      "cat /sys/devices/platform/lpgpr/root_part");
    bad = libssh_run(kTabletAddress, 22, bench.password() + "x", "true");
  });
  EXPECT_EQ(good.fingerprint, bench.host_key_fingerprint());
  EXPECT_EQ(bench.host_key_fingerprint(), kBenchHostKey);
  EXPECT_EQ(good.auth, SSH_AUTH_SUCCESS);
  EXPECT_EQ(good.output, "a\n");
  EXPECT_EQ(good.exit_status, 0);
  EXPECT_EQ(bad.auth, SSH_AUTH_DENIED);
  EXPECT_TRUE(bench.authentication_requested());

  // With the tablet down, a fault server can take its place at 10.11.99.1:22.
  ASSERT_TRUE(
      bench.restart(RestartOptions{.delay = 0ms, .never_return = true, .boot_slot = std::nullopt})
          .ok());
  FaultServerOptions options;
  // The server listens inside the tablet's namespace, where the address exists. Port 22 is free
  // there because the restart above does not bring the tablet back.
  options.netns_fd = bench.tablet_netns_fd();
  options.address = kTabletAddress;
  options.port = 22;
  options.password = kSecret;
  auto server = FaultServer::start(options);
  ASSERT_TRUE(server.ok()) << server.error().joined();
  ClientRun pinned;
  bench.run_in_client([&] {
    // Pinned to the bench's key, so the client notices the other server and leaves without sending
    // the password.
    pinned = libssh_run(kTabletAddress, 22, kSecret, "true", bench.host_key_fingerprint());
  });
  EXPECT_TRUE(pinned.connected);
  EXPECT_EQ(pinned.fingerprint, (*server)->host_key_fingerprint());
  EXPECT_FALSE((*server)->authentication_requested());
}

}  // namespace
}  // namespace vd::tablet_bench
