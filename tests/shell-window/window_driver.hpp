// Driving the installer's real window from a test: waits that keep the GTK loop turning, page
// reads through WebKit, and real input through the X server's test extension.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/framework.hpp"

namespace vd::window_test {

// Where a test keeps a picture for a person to look at: the folder exists, an older one is gone.
inline std::filesystem::path fresh_artifact(const std::filesystem::path& folder, const char* name) {
  std::filesystem::create_directories(folder);
  std::filesystem::remove(folder / name);
  return folder / name;
}

// Runs `then` on the GTK loop after `ms` milliseconds; answers the source's id.
inline guint after(guint ms, std::function<void()> then) {
  auto* held = new std::function<void()>(std::move(then));
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Turns the GTK loop until `done` holds or `limit` passes; answers `done()`. Safe inside a callback
// of the loop: the test's steps read as one straight sequence.
inline bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
  return true;
}

inline void turn_for(std::chrono::milliseconds time) {
  turn_until([] { return false; }, time);
}

// The JSON text of `expression` evaluated in the page, or nothing when the script failed or did not
// answer within five seconds.
inline std::optional<std::string> page_json(WebKitWebView* view, const std::string& expression) {
  struct Pending {
    bool finished = false;
    std::optional<std::string> text;
  };
  auto pending = std::make_shared<Pending>();
  const std::string script = "JSON.stringify((() => (" + expression + "))())";
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> held(
            static_cast<std::shared_ptr<Pending>*>(data));
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            (*held)->text = text ? text : "";
            g_free(text);
          }
          g_object_unref(value);
        }
        (*held)->finished = true;
      },
      new std::shared_ptr<Pending>(pending));
  turn_until([&] { return pending->finished; }, std::chrono::seconds(5));
  return pending->text;
}

// Waits until the page expression is true.
inline bool page_becomes(WebKitWebView* view, const std::string& condition,
                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (page_json(view, "!!(" + condition + ")") == "true") return true;
    turn_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// Where a point of the widget lies on the screen.
inline std::pair<int, int> screen_point(GtkWidget* widget, int x, int y) {
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &origin_x, &origin_y);
  GtkAllocation area{};
  gtk_widget_get_allocation(widget, &area);
  // A widget without a window of its own is placed inside its parent's window.
  if (!gtk_widget_get_has_window(widget)) {
    origin_x += area.x;
    origin_y += area.y;
  }
  return {origin_x + x, origin_y + y};
}

// A click of the first button at a screen point, through the X server as a mouse would send it.
inline void click_at(int x, int y) {
  Display* display = x_display();
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

// Where the page element that `element` (a page expression) names is drawn on screen: the middle
// of its box; nothing when it has no box.
inline std::optional<std::pair<int, int>> element_point(WebKitWebView* view,
                                                        const std::string& element) {
  auto box = page_json(view, "(() => { const r = (" + element +
                                 ").getBoundingClientRect(); return [Math.round(r.left + "
                                 "r.width / 2), Math.round(r.top + r.height / 2), r.width, "
                                 "r.height]; })()");
  if (!box) return std::nullopt;
  int x = 0, y = 0;
  double width = 0, height = 0;
  if (std::sscanf(box->c_str(), "[%d,%d,%lf,%lf]", &x, &y, &width, &height) != 4) {
    return std::nullopt;
  }
  if (width <= 0 || height <= 0) return std::nullopt;
  return screen_point(GTK_WIDGET(view), x, y);
}

// Clicks the middle of the page element that the expression names; false when it has no box.
inline bool click_page_element(WebKitWebView* view, const std::string& element) {
  auto point = element_point(view, element);
  if (!point) return false;
  click_at(point->first, point->second);
  return true;
}

// Clicks the middle of the page element with this id; false when it has no box on screen.
inline bool click_element(WebKitWebView* view, const std::string& id) {
  return click_page_element(view, "document.getElementById('" + id + "')");
}

// One turn of the mouse wheel at a screen point, down or up, as the X server reports it.
inline void wheel_at(int x, int y, bool down) {
  Display* display = x_display();
  const unsigned button = down ? 5 : 4;
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XFlush(display);
}

// Key presses for printable ASCII text (letters, digits, the punctuation of paths and tokens), with
// Shift where the keyboard map puts the character on its second level, to the focused window.
inline bool type_text(const std::string& text) {
  Display* display = x_display();
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return false;
    // Latin-1 keysyms equal their character codes.
    const KeySym symbol = byte;
    const KeyCode key = XKeysymToKeycode(display, symbol);
    if (key == 0) return false;
    const bool upper = XkbKeycodeToKeysym(display, key, 0, 0) != symbol;
    if (upper && XkbKeycodeToKeysym(display, key, 0, 1) != symbol) return false;
    if (upper) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    if (upper) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  }
  XFlush(display);
  return true;
}

// A key pressed with a modifier held (XK_Control_L and XK_l for Control+L, ...).
inline bool press_with(KeySym modifier, KeySym symbol) {
  Display* display = x_display();
  const KeyCode held = XKeysymToKeycode(display, modifier);
  const KeyCode key = XKeysymToKeycode(display, symbol);
  if (key == 0 || held == 0) return false;
  XTestFakeKeyEvent(display, held, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XTestFakeKeyEvent(display, held, False, CurrentTime);
  XFlush(display);
  return true;
}

// One press and release of a key (XK_Escape, XK_Return, ...) to the window that has the focus.
inline bool press_key(KeySym symbol) {
  Display* display = x_display();
  const KeyCode key = XKeysymToKeycode(display, symbol);
  if (key == 0) return false;
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XFlush(display);
  return true;
}

// The message dialogs on screen, oldest first.
inline std::vector<GtkMessageDialog*> message_dialogs() {
  std::vector<GtkMessageDialog*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found.push_back(GTK_MESSAGE_DIALOG(item->data));
    }
  }
  g_list_free(toplevels);
  return found;
}

// Clicks the dialog's button for this response through the X server, once it is on screen.
inline bool click_button(GtkDialog* dialog, GtkResponseType response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  if (!GTK_IS_BUTTON(button)) return false;
  if (!turn_until(
          [&] {
            return gtk_widget_get_mapped(button) && gtk_widget_get_allocated_width(button) > 1;
          },
          std::chrono::seconds(5))) {
    return false;
  }
  turn_for(std::chrono::milliseconds(200));  // the window system places the dialog
  auto [x, y] = screen_point(button, gtk_widget_get_allocated_width(button) / 2,
                             gtk_widget_get_allocated_height(button) / 2);
  click_at(x, y);
  return true;
}

inline bool click_button(GtkMessageDialog* dialog, GtkResponseType response) {
  return click_button(GTK_DIALOG(dialog), response);
}

// The file chooser on screen: without a desktop portal a native chooser is this dialog, in-process.
inline GtkFileChooserDialog* file_chooser_dialog() {
  GtkFileChooserDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
      found = GTK_FILE_CHOOSER_DIALOG(item->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// Answers the open folder chooser as a person would: Control+L, the folder's path typed into the
// location field and Return, then a click on the accept button. (Result<void> is vd::Status, a name Xlib's
// macros would replace here.)
inline vd::Result<void> choose_folder(const std::filesystem::path& folder) {
  GtkFileChooserDialog* dialog = nullptr;
  if (!turn_until([&] { return (dialog = file_chooser_dialog()) != nullptr; },
                  std::chrono::seconds(10))) {
    return vd::Error("no folder chooser on screen");
  }
  gtk_window_present_with_time(GTK_WINDOW(dialog), GDK_CURRENT_TIME);
  if (!turn_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(dialog)); },
                  std::chrono::seconds(5))) {
    return vd::Error("the folder chooser never got the keyboard");
  }
  turn_for(std::chrono::milliseconds(300));
  // Alt+Home leaves the recent-files view, where a typed location opens nothing.
  if (!press_with(XK_Alt_L, XK_Home)) return vd::Error("no Alt+Home on this keyboard map");
  turn_for(std::chrono::milliseconds(300));
  if (!press_with(XK_Control_L, XK_l)) return vd::Error("no Control+L on this keyboard map");
  turn_for(std::chrono::milliseconds(300));
  // Return on a typed folder opens it, or chooses it at once; the accept button then chooses the
  // open folder.
  if (!type_text(folder.string() + "/") || !press_key(XK_Return)) {
    return vd::Error("the path cannot be typed");
  }
  const std::string wanted = folder.string();
  std::string seen;
  if (!turn_until(
          [&] {
            if (file_chooser_dialog() != dialog) return true;
            char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            seen = current ? current : "";
            g_free(current);
            return seen == wanted;
          },
          std::chrono::seconds(10))) {
    return vd::Error("the folder chooser shows \"" + seen + "\", not the typed folder");
  }
  if (file_chooser_dialog() != dialog) return {};
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (!accept || !turn_until([&] { return gtk_widget_is_sensitive(accept); },
                             std::chrono::seconds(10))) {
    return vd::Error("the folder chooser never offered to accept the folder");
  }
  if (!click_button(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)) {
    return vd::Error("no accept button to click");
  }
  return {};
}

// Distinct colours in the top left corner of a capture: one while the page is still being
// painted again after the dialog came up, many once the page's brand is drawn.
inline int corner_colours(GdkPixbuf* shot) {
  std::set<std::uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  const int width = std::min(gdk_pixbuf_get_width(shot), 240);
  const int height = std::min(gdk_pixbuf_get_height(shot), 100);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  }
  return static_cast<int>(colours.size());
}

// What the screen shows around the windows, as a PNG file, once the page has been painted.
// (Result<void> is vd::Status, a name Xlib's macros would replace here.)
inline vd::Result<void> screenshot(const std::vector<GtkWindow*>& windows,
                                   const std::filesystem::path& path) {
  GdkRectangle area{};
  bool first = true;
  for (GtkWindow* window : windows) {
    GdkRectangle extents{};
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(window)), &extents);
    if (first) {
      area = extents;
      first = false;
    } else {
      gdk_rectangle_union(&area, &extents, &area);
    }
  }
  GdkPixbuf* shot = nullptr;
  turn_until(
      [&] {
        if (shot) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width,
                                          area.height);
        if (shot && corner_colours(shot) > 20) return true;
        turn_for(std::chrono::milliseconds(100));
        return false;
      },
      std::chrono::seconds(10));
  if (!shot) return vd::Error("cannot read the screen");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr);
  g_object_unref(shot);
  if (!saved) {
    vd::Error failure(error ? error->message : "cannot write " + path.string());
    if (error) g_error_free(error);
    return failure;
  }
  return {};
}

// Gives the window the keyboard: without a window manager GTK sets the X input focus itself.
inline bool focus_window(GtkWindow* window) {
  gtk_window_present_with_time(window, GDK_CURRENT_TIME);
  return turn_until([&] { return gtk_window_has_toplevel_focus(window); }, std::chrono::seconds(5));
}

// What a window manager sends when the user clicks a window's close button.
inline void send_close_request(GtkWindow* window) {
  Display* display = x_display();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
}

// Runs the program until its window closes, or for at most `limit` (a minute unless said);
// `timed_out` tells which.
inline shell::Backend::Outcome run_with_watchdog(
    shell::App& app, bool& timed_out,
    std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  timed_out = false;
  const guint watchdog = after(static_cast<guint>(limit.count()), [&] {
    timed_out = true;
    gtk_main_quit();
  });
  auto outcome = app.run();
  if (!timed_out) g_source_remove(watchdog);
  return outcome;
}

}  // namespace vd::window_test

// Xlib's macros would replace names of this program's own (vd::Status, Failure::None).
#undef Status
#undef None
#undef Bool
