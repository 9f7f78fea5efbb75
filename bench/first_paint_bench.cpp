// Time from process start to the installer page's first paint, against two references measured in
// fresh processes on the same X server: a bare GTK window's first draw, and a bare WebKit view
// (the installer's own rendering settings) painting a one-line page, which is WebKit's own floor.
//
// Usage (under an X server): first_paint_bench [RUNS]

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "commands.hpp"
#include "shell/gtk_backend.hpp"
#include "shipped_boot_profiles.hpp"

// POSIX leaves this declaration to the program; measure copies the environment from it for its
// children.
extern char** environ;

namespace {

// CLOCK_MONOTONIC is shared by the processes of one machine, so a stamp taken in a child can be
// subtracted from one taken in the parent. 12 s and 345,600,000 ns become 12345.6.
double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// Ends the child at its first paint. The flush is needed because stdout is a pipe here and _Exit
// does not write out buffered text; without it the parent would read nothing. _Exit also skips
// destructors and exit handlers, so no shutdown work follows the report.
void report_painted() {
  std::printf("painted %.3f\n", monotonic_ms());
  std::fflush(stdout);
  std::_Exit(0);
}

// An animation frame callback runs before its frame is painted. The inner callback therefore runs
// when the next frame begins, after the first one has been through painting.
constexpr const char* kPaintProbe =
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.paintProbe.postMessage('')));";

// The name paintProbe must be the same in the signal detail, the registration and the script, or
// the message reaches no handler. The signal is connected before the name is registered, so no
// message can arrive unheard.
void add_paint_probe(WebKitUserContentManager* content) {
  g_signal_connect(content, "script-message-received::paintProbe",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     report_painted();
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "paintProbe");
  WebKitUserScript* script =
      webkit_user_script_new(kPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference to the script, so this one can be dropped.
  webkit_user_script_unref(script);
}

// The program as `main` builds it, plus a page script that reports the frame after the first one.
int run_installer() {
  using namespace vd;
  // The app takes ownership of the backend below; the raw pointer remains usable inside the setup
  // callback because the app is alive while it runs.
  auto owned = std::make_unique<shell::GtkBackend>();
  shell::GtkBackend* gtk = owned.get();
  shell::App app(app::installer_app_config(), std::move(owned));
  app::SetupSources sources{app::compiled_build_settings, {}, app::shipped_boot_profiles_json()};
  app.set_setup([&](shell::App& self) -> Status {
    VD_CHECK(app::setup_installer_app(self, sources));
    // Added after the installer's own setup, because the probe needs the content manager of the
    // "main" web view.
    add_paint_probe(webkit_web_view_get_user_content_manager(gtk->web_view("main")));
    return {};
  });
  // Static storage lets the handler use the table without capturing it.
  static const app::CommandTable commands = app::installer_commands();
  app.set_command_handler(
      [&app](shell::CommandCall& call) { return app::dispatch_app_command(commands, app, call); });
  auto outcome = app.run();
  if (outcome.error) std::fprintf(stderr, "%s\n", outcome.error->joined().c_str());
  // A reported paint ends the process inside run(), so getting here means that none was reported,
  // whatever the outcome says.
  return 1;
}

// The installer before its own font configuration: the system configuration set by hand, which
// the program leaves in force.
int run_installer_with_system_fonts() {
  FcChar8* system = FcConfigFilename(nullptr);
  if (!system) return 1;
  // Must be set before the installer starts. The value is copied, so the string can be freed right
  // after.
  g_setenv("FONTCONFIG_FILE", reinterpret_cast<const char*>(system), TRUE);
  FcStrFree(system);
  return run_installer();
}

// The reference: a plain GTK window with one label, reporting its first draw.
int run_reference() {
  // Without a display this returns false instead of ending the process; the parent then finds no
  // painted line and counts the run as failed.
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 820);
  GtkWidget* label = gtk_label_new("Verdane");
  gtk_container_add(GTK_CONTAINER(window), label);
  // Connected after the default handler, so the label has already been drawn when the time is
  // taken.
  g_signal_connect_after(label, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                           report_painted();
                           return FALSE;
                         }),
                         nullptr);
  gtk_widget_show_all(window);
  // Nothing quits this loop; the draw handler ends the process from within it.
  gtk_main();
  return 1;
}

// WebKit's floor: a view with the installer's rendering settings painting a one-line page.
int run_bare_webview() {
  // Comes before GTK and WebKit start, so that the prepared environment is in place when they do.
  vd::shell::prepare_rendering_environment();
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 820);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script has to be in the content manager before the page is loaded, or the document would
  // come up without the probe.
  add_paint_probe(content);
  WebKitWebContext* context = webkit_web_context_new();
  vd::shell::apply_rendering_context(context);
  // Both properties can be set only at construction, so they are passed here and not through
  // setters later.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  vd::shell::apply_rendering_settings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>Verdane</p>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}

// Starts this program in `mode` and returns milliseconds from just before the start to its paint.
double measure(const char* self, const char* mode, const std::string& home) {
  int pipe_fds[2];
  // A negative result stands for a failed measurement, here and below; main tests for it.
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the write end of the pipe, which is how its painted line reaches
  // the parent.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // The inherited HOME is left out so that the list holds a single entry for it, the one added
    // below.
    if (std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("HOME=" + home);
  std::vector<char*> env;
  // These pointers refer into env_text, which must not grow or change until the spawn is done.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  // Taken before the spawn, so that creating and loading the process is part of the result.
  double started = monotonic_ms();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end open, the read loop below would not see the end of the output.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return -1;
  }
  // Reads to the end before waiting: a child blocked on a full pipe could not exit, and waitpid
  // would then not return.
  std::string out;
  char buffer[256];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, got);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double painted = 0;
  // The line must stand at the very start of the output; other text printed to stdout before it
  // makes the run count as failed. The exit status is not consulted.
  if (std::sscanf(out.c_str(), "painted %lf", &painted) != 1) return -1;
  // A start at 5000.0 and a paint at 5420.5 give 420.5 ms.
  return painted - started;
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count the upper middle
// value is returned, the third smallest of four; the list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The mode words are how measure starts this same program as a child, which paints once and
  // exits.
  if (argc == 2 && std::strcmp(argv[1], "installer") == 0) return run_installer();
  if (argc == 2 && std::strcmp(argv[1], "installer-system-fonts") == 0) {
    return run_installer_with_system_fonts();
  }
  if (argc == 2 && std::strcmp(argv[1], "reference") == 0) return run_reference();
  if (argc == 2 && std::strcmp(argv[1], "webview") == 0) return run_bare_webview();
  // At least one run is made, so the medians have a value; text that is not a number counts as 0
  // and also gives one run.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/vd-first-paint-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string home = pattern;
  std::vector<double> installer, system_fonts, reference, webview;
  // Each round measures the four modes one after another, so slow changes in the machine's load
  // touch them alike. They share one home folder, and what one run leaves there is present for the
  // next.
  for (int i = 0; i < runs; ++i) {
    double r = measure("/proc/self/exe", "reference", home);
    double w = measure("/proc/self/exe", "webview", home);
    double p = measure("/proc/self/exe", "installer", home);
    double s = measure("/proc/self/exe", "installer-system-fonts", home);
    if (r < 0 || w < 0 || p < 0 || s < 0) {
      std::fprintf(stderr, "first_paint_bench: run %d did not report a paint\n", i + 1);
      std::filesystem::remove_all(home);
      return 1;
    }
    reference.push_back(r);
    webview.push_back(w);
    installer.push_back(p);
    system_fonts.push_back(s);
    std::printf(
        "run %d: installer page %.1f ms, with the system font configuration %.1f ms, bare WebKit "
        "view %.1f ms, bare GTK window %.1f ms\n",
        i + 1, p, s, w, r);
  }
  std::filesystem::remove_all(home);
  double p = median(installer), s = median(system_fonts), w = median(webview),
         r = median(reference);
  // A ratio divides an installer time by a reference: 450 ms against a bare view of 300 ms prints
  // 1.50.
  std::printf(
      "median of %d runs: installer page first paint %.1f ms (target < 1000 ms); "
      "bare WebKit view %.1f ms (ratio %.2f); bare GTK window %.1f ms (ratio %.2f); "
      "installer page with the system font configuration %.1f ms (ratio to the bare WebKit view "
      "%.2f)\n",
      runs, p, w, p / w, r, p / r, s, s / w);
  return 0;
}
