// A stand-in for logind's manager on a private bus: answers Inhibit with the write end of a fresh
// pipe and reports, on standard output, each call and the moment its caller's end is closed.
//
//   vd_login1_stub ADDRESS [--refuse]
//   prints "ready", then "inhibit\tWHAT\tWHO\tWHY\tMODE\tINODE" per call and "released\tINODE"
//   when every copy of that descriptor outside this process is closed. With --refuse every call
//   is answered with an access-denied error.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

bool refuse = false;
std::map<int, unsigned long> held;  // read end -> pipe inode

int inhibit(sd_bus_message* m, void*, sd_bus_error* error) {
  const char *what, *who, *why, *mode;
  int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  if (refuse) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "inhibiting refused by policy");
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
  struct stat st {};
  fstat(fds[0], &st);
  r = sd_bus_reply_method_return(m, "h", fds[1]);  // the message keeps its own copy
  close(fds[1]);
  if (r < 0) {
    close(fds[0]);
    return r;
  }
  held[fds[0]] = static_cast<unsigned long>(st.st_ino);
  std::printf("inhibit\t%s\t%s\t%s\t%s\t%lu\n", what, who, why, mode,
              static_cast<unsigned long>(st.st_ino));
  std::fflush(stdout);
  return 1;
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  refuse = argc > 2 && std::strcmp(argv[2], "--refuse") == 0;
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kManager, nullptr);
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
  if (r < 0) {
    std::fprintf(stderr, "login1 stub: %s\n", std::strerror(-r));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    do {
      r = sd_bus_process(bus, nullptr);
    } while (r > 0);
    if (r < 0) return 1;
    std::vector<pollfd> fds;
    fds.push_back({sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0});
    for (const auto& [fd, inode] : held) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return 1;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLHUP | POLLERR)) {
        std::printf("released\t%lu\n", held[fds[i].fd]);
        std::fflush(stdout);
        close(fds[i].fd);
        held.erase(fds[i].fd);
      }
    }
  }
}
