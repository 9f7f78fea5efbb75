/*
 * Carries messages between the page and the program. A page message is parsed, checked for access
 * and handed to the command handler with a responder that answers at most once. Events travel the
 * other way as scripts posted to the backend and run in each window. Scripts for a page that is
 * not ready wait in its queue until its ready message arrives.
 */
#include "shell/framework.hpp"

namespace vd::shell {

// Shared by the copies of one responder. When the last copy goes without an answer, the destructor
// rejects, so the page is not left waiting for a dropped command.
struct Responder::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};
  ~State() {
    if (!answered.exchange(true)) deliver(false, "command " + command + " ended without an answer");
  }
};

Responder::Responder(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

void Responder::resolve(const json::Ordered& value) const {
  // The exchange lets one caller through, even from several threads; later answers are silently
  // ignored.
  if (state_->answered.exchange(true)) return;
  state_->deliver(true, json::compact(value));
}

void Responder::reject(std::string text) const {
  if (state_->answered.exchange(true)) return;
  state_->deliver(false, std::move(text));
}

bool Responder::answered() const { return state_->answered.load(); }

std::string unknown_command_text(std::string_view command) {
  return "Unknown command " + std::string(command);
}

App::App(AppConfig config, std::unique_ptr<Backend> backend)
    : config_(std::move(config)), backend_(std::move(backend)) {}

void App::set_window_event_handler(const std::string& window, WindowEventHandler handler) {
  window_handlers_[window] = std::move(handler);
}

Backend::Outcome App::run() {
  return backend_->run(*this, [this]() -> Status {
    if (!setup_) return {};
    return setup_(*this);
  });
}

Result<std::filesystem::path> App::app_data_dir() const {
  auto base = backend_->user_data_dir();
  if (!base) return std::move(base).error();
  return *base / config_.identifier;
}

Status App::request_close(const std::string& window) { return backend_->close_window(window); }

Status App::emit(std::string_view event, const json::Ordered& payload) {
  std::string script;
  try {
    script = std::string(kPageEventFunction) + "(" + json::compact(json::Ordered(event)) + "," +
             json::compact(payload) + ")";
  } catch (const std::exception& e) {
    return Error(std::string("cannot write the event payload: ") + e.what());
  }
  // Delivery happens later in the posted task, so success means the script was handed over, not
  // that a page ran it.
  backend_->post([this, script = std::move(script)] {
    for (const auto& window : config_.windows) deliver(window.label, script);
  });
  return {};
}

void App::deliver(const std::string& window, const std::string& script) {
  // Checked before the lookup below, which would create a page entry for a window that is gone.
  if (!backend_->has_window(window)) return;
  auto& page = pages_[window];
  if (!page.ready) {
    page.queued.push_back(script);
    return;
  }
  backend_->evaluate_script(window, script);
}

// Queued scripts are kept, and new ones join them until the reloaded page reports ready.
void App::on_page_loading(const std::string& window) { pages_[window].ready = false; }

void App::on_page_message(const std::string& window, bool from_local_origin, std::string_view text,
                          Responder responder) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    responder.reject("a page message must be the JSON text of one object");
    return;
  }
  auto message = json::to_ordered(*parsed);
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    responder.reject("a page message must name its command");
    return;
  }
  std::string name = command->get<std::string>();
  json::Ordered args = json::Ordered::object();
  if (auto found = message.find("args"); found != message.end() && !found->is_null()) {
    if (!found->is_object()) {
      responder.reject("the arguments of " + name + " must be an object");
      return;
    }
    args = *found;
  }

  // Handled before the access check and never passed to the command handler; coming from the local
  // origin is the only condition.
  if (name == kPageReadyMessage) {
    if (!from_local_origin) {
      responder.reject(not_allowed_text(name));
      return;
    }
    auto& page = pages_[window];
    page.ready = true;
    // Oldest first, so the page sees events in the order they were delivered.
    while (!page.queued.empty()) {
      auto script = std::move(page.queued.front());
      page.queued.pop_front();
      backend_->evaluate_script(window, script);
    }
    responder.resolve(nullptr);
    return;
  }

  if (auto refusal = config_.access.check(name, window, from_local_origin)) {
    responder.reject(*refusal);
    return;
  }
  CommandCall call{name, std::move(args), window, responder};
  // The call holds a copy of the responder, so this one can still reject when the handler is
  // missing or does not know the command.
  if (!handler_ || !handler_(call)) responder.reject(unknown_command_text(name));
}

bool App::on_window_event(const WindowEvent& event) {
  // Dropping the entry also discards the scripts still queued for that window.
  if (event.kind == WindowEventKind::Destroyed) pages_.erase(event.window);
  auto handler = window_handlers_.find(event.window);
  if (handler == window_handlers_.end()) return true;
  return handler->second(event);
}

}  // namespace vd::shell
