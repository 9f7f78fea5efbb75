// The confirmation of "Trust a different tablet…" in the installer's real window under Xvfb:
// Escape and the dialog's close button decline it as "Keep identity" does (no error, the saved
// identity stays); "Forget identity" removes it.

#include <gtest/gtest.h>

#include <filesystem>

#include "installer_window.hpp"
#include "test_support.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using window_test::message_dialogs;
using window_test::page_becomes;
using window_test::page_json;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The page's answer to the forget button: its message line and whether the button is usable.
constexpr const char* kConnectView = R"({
  errorShown: !document.getElementById('connect-error').hidden,
  error: document.getElementById('connect-error').textContent,
  forgetEnabled: !document.getElementById('forget-tablet-key').disabled
})";

enum class Dismissal { Escape, CloseButton };

TEST(InstallerForgetWindow, EscapeAndTheCloseButtonDeclineAndForgetIdentityForgets) {
  const fs::path shot =
      window_test::fresh_artifact(VD_ARTIFACT_DIR, "installer-window-forget-dialog.png");
  window_test::InstallerWindow installer;
  shell::GtkBackend* gtk = installer.gtk;
  shell::App& app = installer.app;

  bool steps_done = false;
  bool timed_out = false;
  auto steps = [&] {
    WebKitWebView* view = gtk->web_view("main");
    ASSERT_TRUE(page_becomes(
        view, "!document.querySelector('section[data-stage=\"connect\"]').hidden", 20s))
        << "the page never showed the connect stage";
    auto state = app.state<AppState>();
    ASSERT_TRUE(state);
    // A saved identity stands in for an earlier connect; only its presence matters here.
    const std::string saved = "{\"stand-in\": true}\n";
    fs::create_directories(state->host_trust_path.parent_path());
    vd::testing::write_file(state->host_trust_path, saved);
    ASSERT_EQ(vd::testing::read_file(state->host_trust_path), saved);
    ASSERT_TRUE(window_test::focus_window(gtk->window_widget("main")));

    // A click that lands while the page is still settling is lost on a busy machine; clicking
    // again is harmless, since the page ignores the button while its command runs.
    auto open_dialog = [&]() -> GtkMessageDialog* {
      for (int attempt = 0; attempt < 5; ++attempt) {
        if (!window_test::click_element(view, "forget-tablet-key")) return nullptr;
        if (window_test::turn_until([] { return message_dialogs().size() == 1; }, 2s)) {
          return message_dialogs()[0];
        }
      }
      return nullptr;
    };

    for (Dismissal way : {Dismissal::Escape, Dismissal::CloseButton}) {
      const char* name = way == Dismissal::Escape ? "Escape" : "the close button";
      GtkMessageDialog* dialog = open_dialog();
      ASSERT_TRUE(dialog) << "no confirmation appeared before " << name;
      EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)),
                std::string("Forget the trusted tablet identity?"));
      if (way == Dismissal::Escape) {
        if (!fs::exists(shot)) {
          // Once the dialog is drawn over the page.
          window_test::turn_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog)); }, 5s);
          window_test::turn_for(500ms);
          auto taken =
              window_test::screenshot({gtk->window_widget("main"), GTK_WINDOW(dialog)}, shot);
          EXPECT_TRUE(taken) << taken.error().joined();
        }
        ASSERT_TRUE(window_test::focus_window(GTK_WINDOW(dialog)))
            << "the dialog never got the keyboard";
        ASSERT_TRUE(window_test::press_key(XK_Escape));
      } else {
        window_test::send_close_request(GTK_WINDOW(dialog));
      }
      ASSERT_TRUE(window_test::turn_until([] { return message_dialogs().empty(); }, 5s))
          << "the dialog stayed after " << name;
      ASSERT_TRUE(page_becomes(view, "!document.getElementById('forget-tablet-key').disabled", 5s))
          << "the command never answered after " << name;
      window_test::turn_for(200ms);
      auto shown = page_json(view, kConnectView);
      ASSERT_TRUE(shown);
      EXPECT_EQ(json::Sorted::parse(*shown),
                json::Sorted::parse(R"({"errorShown": false, "error": "", "forgetEnabled": true})"))
          << "after " << name;
      EXPECT_EQ(vd::testing::read_file(state->host_trust_path), saved) << "after " << name;
    }

    // The same dialog accepted: the identity goes and the page says so.
    GtkMessageDialog* dialog = open_dialog();
    ASSERT_TRUE(dialog) << "no confirmation appeared the third time";
    ASSERT_TRUE(window_test::click_button(dialog, GTK_RESPONSE_ACCEPT));
    ASSERT_TRUE(page_becomes(view, "!document.getElementById('connect-error').hidden", 5s))
        << "Forget identity showed nothing";
    EXPECT_EQ(page_json(view, "document.getElementById('connect-error').textContent"),
              "\"The old tablet identity was forgotten. Connect again to trust the tablet "
              "currently attached by USB.\"");
    EXPECT_FALSE(fs::exists(state->host_trust_path));
    const std::string log = vd::testing::read_file(state->logger.current_log_path());
    EXPECT_EQ(count_of(log, "\"event\":\"tablet_host_trust_reset\""), 1u) << log;
    steps_done = true;
  };

  auto outcome = installer.run_then_close(steps, timed_out);
  ASSERT_EQ(outcome.failure, shell::Backend::Failure::None)
      << (outcome.error ? outcome.error->joined() : "");
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(steps_done);
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace vd::app
