/*
 * Drives the desktop windows with GTK, each holding a WebKit view of the embedded page. The
 * backend's run builds the context and the windows, calls setup, loads the pages and stays in the
 * GTK main loop until the last window is destroyed. A page message enters through a signal
 * callback and passes through run_message to the App; its answer returns as a task posted to the
 * UI thread. Page files take another path: WebKit requests an address of the page scheme and the
 * App's asset table supplies the bytes. The map of windows has no lock and belongs to the UI
 * thread.
 */
#include "shell/gtk_backend.hpp"

#include <cstring>

#include "shell/page_fonts.hpp"

namespace vd::shell {

// The signal handlers get the raw address of this struct as their data, so it has to stay at one
// place in memory while its widgets live. It holds plain pointers and releases no widget itself:
// the toplevel contains the view, and the "destroy" handler drops this record when the toplevel
// goes.
struct GtkBackend::Window {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

namespace {

// Joins origin, slash and path without looking at the path: "index.html" ends up after exactly one
// slash, while a path with its own leading slash would get two. serve_asset later strips one slash
// again.
std::string page_url(std::string_view path) {
  return std::string(kPageOrigin) + "/" + std::string(path);
}

// The slash is part of the compared prefix on purpose: without it a host that merely begins with
// the same letters, such as "localhostx", would match too. The bare origin without a slash does
// not match, and neither does a null address.
bool is_page_address(const char* uri) {
  if (!uri) return false;
  std::string_view text(uri);
  std::string prefix = std::string(kPageOrigin) + "/";
  return text.substr(0, prefix.size()) == prefix;
}

// Takes ownership of the error and frees it, so a caller must not touch it afterwards. The message
// is copied into the result first. A null error, or one without a message, yields the fallback
// text.
Error gerror_text(GError* error, std::string_view fallback) {
  Error out(error && error->message ? error->message : std::string(fallback));
  if (error) g_error_free(error);
  return out;
}

// Answers one request of the page scheme on behalf of the whole context; data is the App given at
// registration. Each path through here finishes the request exactly once, either with an error or
// with a response.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> asset;
  // The asset table is asked for names without the leading slash, so "/index.html" is looked up as
  // "index.html". A foreign address or a missing path leaves asset empty and ends in the not-found
  // error below.
  if (is_page_address(uri) && path && path[0] == '/') asset = app->config().assets.load(path + 1);
  if (!asset) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page asset %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes must outlive this function because WebKit reads the stream later. Moving them into a
  // heap string and letting GBytes delete it avoids a second copy; the string is freed when the
  // last reference to the GBytes is dropped.
  auto* held = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy travels with the response itself, so it is sent along with every asset served here,
  // not just with the HTML document.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              app->config().assets.content_security_policy().c_str());
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the local references. The request keeps the response, the response keeps the
  // stream and the stream keeps the bytes for as long as they are being read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Turns one script message into a framework call. Anything but a string is refused at once;
// otherwise the reply is kept open and answered through the Responder, possibly long after this
// handler has returned. TRUE tells WebKit that the message has been dealt with.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* window = static_cast<GtkBackend::Window*>(data);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "a page message must be one JSON string");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  // Taken from the view's address at the moment the message arrives, and handed on as a plain flag
  // so that the framework needs no knowledge of addresses.
  bool local = is_page_address(webkit_web_view_get_uri(window->view));

  // WebKit lends the reply and the context for the duration of the signal only. The extra
  // references keep both alive until the answer is delivered; the posted task below gives them
  // back.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  GtkBackend* backend = window->backend;
  // An answer can come from a worker thread, while WebKit objects may be used only on the UI
  // thread, hence the post. Releasing the references inside the task is correct because the
  // Responder lets a single answer through; a second run would release them twice.
  Responder responder("page call", [backend, reply, context](bool ok, std::string answer) {
    backend->post([reply, context, ok, answer = std::move(answer)] {
      if (ok) {
        JSCValue* result = jsc_value_new_from_json(context, answer.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  window->backend->run_message(window->label, local, message, std::move(responder));
  return TRUE;
}

// Returning TRUE means the decision was made here, FALSE leaves it to WebKit's default handling.
// Navigation is always decided here, requests for a new window are always dropped, and a response
// is dropped only if the view cannot display its type.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Dropped files and links would navigate away from the page; only the page's own origin.
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_page_address(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

}  // namespace

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(GtkBackend& backend) : backend_(backend) {}

  // Uses the first window in label order, since the map is sorted by label, not by creation.
  // Without windows the result is null and the dialog has no parent.
  GtkWindow* parent() const {
    return backend_.windows_.empty() ? nullptr : backend_.windows_.begin()->second->window;
  }

  // The callback lives on the heap and is owned by the signal connection, whose destroy notice
  // deletes it. That gives two ways to an answer: the response handler, or the destroy notice if
  // the dialog vanishes first, for example together with its parent.
  void show_message(const MessageDialog& dialog,
                    std::function<void(std::optional<bool>)> answer) override {
    GtkWidget* widget =
        gtk_message_dialog_new(parent(), GTK_DIALOG_DESTROY_WITH_PARENT,
                               dialog.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                               GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.decline_label.c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
    auto* held = new std::function<void(std::optional<bool>)>(std::move(answer));
    g_signal_connect_data(
        widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          auto* callback = static_cast<std::function<void(std::optional<bool>)>*>(data);
          // Escape and the window's close button answer too (a delete-event response): the
          // user declined. Only a dialog destroyed without any response gives no answer.
          const bool result = response == GTK_RESPONSE_ACCEPT;
          // The order matters. The callback is moved out and the held one set to null before the
          // dialog is destroyed, because destroying it leads to the destroy notice, which would
          // otherwise answer a second time with nothing. Calling last means the dialog is already
          // gone when the answer runs.
          auto call = std::move(*callback);
          *callback = nullptr;
          gtk_widget_destroy(GTK_WIDGET(self));
          if (call) call(result);
        }),
        held,
        [](gpointer data, GClosure*) {
          auto* callback = static_cast<std::function<void(std::optional<bool>)>*>(data);
          if (*callback) (*callback)(std::nullopt);  // destroyed without a response
          delete callback;
        },
        GConnectFlags(0));
    gtk_widget_show_all(widget);
  }

  // Shared by the folder and save dialogs. The native chooser is no widget and has no parent
  // container to own it, so the reference from its creation is kept until the response handler
  // drops it. That handler also deletes the callback, so it relies on running once.
  void choose(GtkFileChooserAction action, const SaveDialog& dialog,
              std::function<void(Result<std::optional<std::filesystem::path>>)> answer) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.c_str(), parent(), action, nullptr, nullptr);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), dialog.suggested_name.c_str());
    }
    if (!dialog.filter_name.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
      // Extensions are given without a dot: "log" becomes the pattern "*.log". Several extensions
      // form one filter that accepts any of them.
      for (const auto& extension : dialog.filter_extensions) {
        gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the reference
    }
    using Answer = std::function<void(Result<std::optional<std::filesystem::path>>)>;
    auto* held = new Answer(std::move(answer));
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                       auto* callback = static_cast<Answer*>(data);
                       // Stays empty unless the user accepted and the chooser names a local file,
                       // so cancelling and closing the dialog both arrive as a successful result
                       // without a path.
                       std::optional<std::filesystem::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self));
                         if (file) chosen = std::filesystem::path(file);
                         g_free(file);
                       }
                       (*callback)(chosen);
                       delete callback;
                       g_object_unref(self);
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void pick_folder(
      const std::string& title,
      std::function<void(Result<std::optional<std::filesystem::path>>)> answer) override {
    // The empty filter name makes choose skip the filter, and the other action makes it skip the
    // suggested name and the overwrite question.
    choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, SaveDialog{title, "", "", {}}, std::move(answer));
  }
  void save_file(
      const SaveDialog& dialog,
      std::function<void(Result<std::optional<std::filesystem::path>>)> answer) override {
    choose(GTK_FILE_CHOOSER_ACTION_SAVE, dialog, std::move(answer));
  }

 private:
  GtkBackend& backend_;
};

class GtkOpener : public Opener {
 public:
  Status open_url(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      return gerror_text(error, "the system opener failed");
    }
    return {};
  }
  // Goes through open_url after turning the path into a file address, which escapes special
  // characters (a space becomes %20). The conversion needs an absolute path; a relative one comes
  // back as an error.
  Status open_path(const std::filesystem::path& path) override {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) return gerror_text(error, "cannot form a file address");
    auto status = open_url(uri);
    g_free(uri);
    return status;
  }
};

// The dialogs keep a reference to this backend and look at its windows only when one is shown, so
// it does no harm that the backend is still being constructed here.
GtkBackend::GtkBackend()
    : dialogs_(std::make_unique<GtkDialogs>(*this)), opener_(std::make_unique<GtkOpener>()) {}

// Defined here and not in the header because the unique_ptr members need the complete Window,
// GtkDialogs and GtkOpener types to delete them.
GtkBackend::~GtkBackend() = default;

Dialogs& GtkBackend::dialogs() { return *dialogs_; }
Opener& GtkBackend::opener() { return *opener_; }

// A bridge for the signal callback above, which is a free function and cannot reach the private
// app_.
void GtkBackend::run_message(const std::string& window, bool local, const std::string& message,
                             Responder responder) {
  app_->on_page_message(window, local, message, std::move(responder));
}

// The page is a plain document: GL compositing buys it nothing, while probing the GL driver,
// loading it in the program and compiling its shaders cost a large share of start-up.
namespace {
// The folder of the page's font configuration, once prepared.
std::optional<std::filesystem::path> page_fonts_folder;
}  // namespace

// Changes the process environment, which is only sound before other threads read it. Repeated
// calls are cheap once the font folder exists; if preparing it gave nothing, the next call tries
// again.
void prepare_rendering_environment() {
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!page_fonts_folder) page_fonts_folder = prepare_page_fonts();
}

void apply_rendering_context(WebKitWebContext* context) {
  if (page_fonts_folder) {
    // The web process may run in a sandbox that hides the file system, so the font folder has to
    // be opened to it by name. TRUE makes it read-only there.
    webkit_web_context_add_path_to_sandbox(context, page_fonts_folder->c_str(), TRUE);
  }
}

void apply_rendering_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// The order of the steps carries meaning: environment before GTK starts, scheme before any page
// loads, windows before setup, and setup before the first load. The calling thread becomes the UI
// thread, and the App must outlive this call because handlers keep using its address.
Backend::Outcome GtkBackend::run(App& app, const std::function<Status()>& setup) {
  app_ = &app;
  ui_thread_ = std::this_thread::get_id();
  prepare_rendering_environment();
  if (!gtk_init_check(nullptr, nullptr)) return {Failure::Start, Error("cannot open the display")};

  context_ = webkit_web_context_new();
  apply_rendering_context(context_);
  webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(), serve_asset,
                                         app_, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_), std::string(kPageScheme).c_str());

  for (const auto& config : app.config().windows) {
    auto window = std::make_unique<Window>();
    window->backend = this;
    window->label = config.label;

    // The signal name carries the handler name as its detail, so only messages posted to that
    // handler arrive. Connecting before registering ensures that no message can come in while
    // nobody listens.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandlerName);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), window.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, std::string(kMessageHandlerName).c_str(), nullptr)) {
      g_object_unref(content);
      return {Failure::Start, Error("cannot register the page message handler")};
    }
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                "user-content-manager", content, nullptr));
    // The view holds its own reference by now, so the one from creation can go.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    apply_rendering_settings(settings);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(window->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* self = static_cast<Window*>(data);
                       // Fires for reloads as well as for the first load. The old document's
                       // listener is gone from here on, so the framework has to queue events
                       // again.
                       if (event == WEBKIT_LOAD_STARTED)
                         self->backend->app_->on_page_loading(self->label);
                     }),
                     window.get());

    window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window->window, config.title.c_str());
    gtk_window_set_default_size(window->window, config.width, config.height);
    gtk_window_set_resizable(window->window, config.resizable);
    if (config.centred) gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);
    gtk_widget_set_size_request(GTK_WIDGET(window->view), config.min_width, config.min_height);
    // The mask passed below selects the minimum size alone, so the fields left at zero do not act
    // as limits.
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (!app.config().icon_asset.empty()) {
      // The icon is optional: a missing asset or undecodable data leaves the window without one
      // and start-up goes on. The loader owns the pixbuf, so it is released only after the window
      // has taken its reference.
      if (auto icon = app.config().assets.load(app.config().icon_asset)) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes.data()),
                                    icon->bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
          if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
            gtk_window_set_icon(window->window, pixbuf);
          }
        }
        g_object_unref(loader);
      }
    }
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    // GTK's meaning is the reverse of the framework's: TRUE stops the close, FALSE lets GTK
    // destroy the window, which then triggers the "destroy" handler below.
    g_signal_connect(window->window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* self = static_cast<Window*>(data);
                       bool allow = self->backend->app_->on_window_event(
                           {WindowEventKind::CloseRequested, self->label});
                       return allow ? FALSE : TRUE;
                     }),
                     window.get());
    g_signal_connect(window->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Window*>(data);
                       // Backend and label are copied first because the erase deletes the struct
                       // that self points to. The window is still in the map while the Destroyed
                       // event is handled. Erasing the last one ends gtk_main, and with it run.
                       GtkBackend* backend = self->backend;
                       std::string label = self->label;
                       backend->app_->on_window_event({WindowEventKind::Destroyed, label});
                       backend->windows_.erase(label);
                       if (backend->windows_.empty()) gtk_main_quit();
                     }),
                     window.get());
    // Moving the pointer does not move the Window, so the address already given to the handlers
    // stays valid. The label is the key, so each configured window needs its own.
    windows_[config.label] = std::move(window);
  }

  // All windows exist but no page has been loaded, so setup can register state and handlers before
  // the first page call can arrive. If it fails, nothing is shown and the main loop is never
  // entered.
  auto status = setup();
  if (!status) return {Failure::Setup, std::move(status).error()};

  // Loading first lets the web process start while the windows are being realised.
  for (const auto& config : app.config().windows) {
    webkit_web_view_load_uri(windows_.at(config.label)->view, page_url(config.start_path).c_str());
  }
  for (const auto& config : app.config().windows) {
    auto& window = windows_.at(config.label);
    gtk_widget_show_all(GTK_WIDGET(window->window));
    gtk_widget_grab_focus(GTK_WIDGET(window->view));
  }
  gtk_main();
  return {};
}

// The function object is on the heap because it has to survive until the loop reaches it; the
// destroy notice deletes it after its single run. Default priority instead of idle priority keeps
// answers from waiting behind redrawing, and tasks of equal priority run in the order they were
// posted.
void GtkBackend::post(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Before run the stored id stands for no thread, so the answer is false everywhere.
bool GtkBackend::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

// Starts the script and does not wait for it or collect its result. A script for a window that has
// already closed is dropped silently, so late events need no check by the caller.
void GtkBackend::evaluate_script(const std::string& window, const std::string& script) {
  auto found = windows_.find(window);
  if (found == windows_.end()) return;
  webkit_web_view_evaluate_javascript(found->second->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Success means that the window was asked, not that it closed: the request goes through
// "delete-event", where the framework can still refuse.
Status GtkBackend::close_window(const std::string& window) {
  auto found = windows_.find(window);
  if (found == windows_.end()) return Error("no window " + window);
  gtk_window_close(found->second->window);
  return {};
}

bool GtkBackend::has_window(const std::string& window) const { return windows_.count(window) != 0; }

Result<std::filesystem::path> GtkBackend::user_data_dir() const {
  const char* dir = g_get_user_data_dir();
  if (!dir || !*dir) return Error("the system names no per-user data folder");
  return std::filesystem::path(dir);
}

GtkWindow* GtkBackend::window_widget(const std::string& window) const {
  auto found = windows_.find(window);
  return found == windows_.end() ? nullptr : found->second->window;
}

WebKitWebView* GtkBackend::web_view(const std::string& window) const {
  auto found = windows_.find(window);
  return found == windows_.end() ? nullptr : found->second->view;
}

// For an unknown window done is called before this returns; otherwise it is called later from the
// main loop. Callers must cope with both.
void GtkBackend::snapshot_png(const std::string& window, std::filesystem::path path,
                              std::function<void(Status)> done) {
  WebKitWebView* view = web_view(window);
  if (!view) {
    done(Error("no window " + window));
    return;
  }
  struct Pending {
    std::filesystem::path path;
    std::function<void(Status)> done;
  };
  auto* pending = new Pending{std::move(path), std::move(done)};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the heap object, so it is freed on each of the three ways out,
        // after done has been called.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          pending->done(gerror_text(error, "the snapshot failed"));
          return;
        }
        auto written = cairo_surface_write_to_png(surface, pending->path.c_str());
        cairo_surface_destroy(surface);
        if (written != CAIRO_STATUS_SUCCESS) {
          pending->done(Error("cannot write " + pending->path.string()));
          return;
        }
        pending->done({});
      },
      pending);
}

}  // namespace vd::shell
