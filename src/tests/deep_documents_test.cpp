// Documents nested as deep as their size limits allow, through every reader of text from outside
// and through the page bridge: each is refused with its reader's malformed-input text, and the
// process lives on to answer the next command.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "catalog/build_config.hpp"
#include "catalog/catalog_trust.hpp"
#include "catalog/fetch.hpp"
#include "catalog/release_index.hpp"
#include "catalog/release_rules.hpp"
#include "device/host_trust.hpp"
#include "execution/transaction_journal.hpp"
#include "facts/device_facts.hpp"
#include "platform/files.hpp"
#include "running_app.hpp"
#include "test_support.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;

// One document of exactly `size` bytes nested as deep as it can be in the given form, with the
// column at which a reader first refuses it.
struct Deep {
  const char* form;
  std::string text;
  std::size_t refused_at_column;
};

Deep deep(const char* form, std::size_t size) {
  const std::string_view f(form);
  if (f == "arrays") {
    return {form, std::string(size / 2, '[') + std::string(size - size / 2, ']'),
            json::kMaxDepth + 1};
  }
  if (f == "objects") {
    // {"a":{"a":...}} with the closing braces at the end; spaces pad it to the size.
    const std::size_t levels = size / 6;
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    text += "0" + std::string(levels, '}');
    text += std::string(size - text.size(), ' ');
    return {form, text, json::kMaxDepth * 5 + 1};
  }
  // Arrays inside a well-formed object, as a page message or a record would carry them.
  const std::string head = "{\"command\":\"connect\",\"args\":{\"host\":";
  const std::size_t levels = (size - head.size() - 2) / 2;
  return {form, head + std::string(levels, '[') + std::string(levels, ']') + "}}",
          head.size() + json::kMaxDepth - 1};
}

std::string depth_refusal(const Deep& d) {
  return "recursion limit exceeded at line 1 column " + std::to_string(d.refused_at_column);
}

struct Reader {
  const char* name;
  std::size_t limit;  // the most this reader is ever given
  // The reader's answer for the text: its refusal, or "accepted".
  std::function<std::string(const std::string&)> read;
  // Its malformed-input text around the JSON reader's refusal.
  std::function<std::string(const std::string&)> refusal;
};

TEST(DeepDocuments, EveryReaderRefusesThemAtItsSizeLimitAndTheProcessLivesOn) {
  RunningApp app;
  auto state = app.state();
  fs::create_directories(state->state_dir);
  const fs::path host_trust = state->host_trust_path;
  const fs::path catalog_trust = state->state_dir / "catalog-trust.json";
  const fs::path transactions = state->state_dir / "transactions";
  fs::create_directories(transactions);
  const auto& keys = core::compiled_build_config().trusted_release_keys;

  auto in_file = [](const fs::path& path, const std::string& text) {
    vd::testing::write_file(path, text);
    return path;
  };
  const Reader readers[] = {
      {"release index envelope", runtime::kControlDocumentLimit,
       [&](const std::string& text) {
         auto r = core::verify_signed_release_index(text, 1, 1700000000, keys);
         return r.ok() ? std::string("accepted") : core::manifest_error_message(r.error());
       },
       [](const std::string& cause) {
         return "release index authentication failed: malformed envelope: " + cause;
       }},
      {"release index payload", runtime::kControlDocumentLimit,
       [](const std::string& text) {
         auto r = core::parse_release_index(text);
         return r.ok() ? std::string("accepted") : core::manifest_error_message(r.error());
       },
       [](const std::string& cause) { return "release index is malformed: " + cause; }},
      // A backup's inventory record has no limit of its own; it gets the largest one of the others.
      {"facts record", runtime::kControlDocumentLimit,
       [](const std::string& text) {
         auto r = core::device_facts_from_json(text);
         return r.ok() ? std::string("accepted") : r.error().joined();
       },
       [](const std::string& cause) { return cause; }},
      {"tablet trust file", platform::kStateFileMaxBytes,
       [&](const std::string& text) {
         auto r = runtime::load_host_trust(in_file(host_trust, text), "10.11.99.1");
         return r.ok() ? std::string("accepted") : r.error().joined();
       },
       [&](const std::string& cause) { return host_trust.string() + " is invalid: " + cause; }},
      {"catalog trust file", platform::kStateFileMaxBytes,
       [&](const std::string& text) {
         auto r = runtime::load_catalog_trust(in_file(catalog_trust, text), 1);
         return r.ok() ? std::string("accepted") : r.error().joined();
       },
       [&](const std::string& cause) { return catalog_trust.string() + " is invalid: " + cause; }},
      {"transaction journal", platform::kStateFileMaxBytes,
       [&](const std::string& text) {
         in_file(transactions / "run.json", text);
         auto r = runtime::read_transaction_journals(transactions);
         return r.ok() ? std::string("accepted") : r.error().joined();
       },
       [&](const std::string& cause) {
         return "transaction journal " + (transactions / "run.json").string() +
                " is malformed: " + cause;
       }},
      {"page message", 4 * runtime::kControlDocumentLimit,
       [&](const std::string& text) {
         auto future = app.backend().page_message("main", text);
         if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
           return std::string("no answer");
         auto answer = future.get();
         return answer.ok ? std::string("accepted") : answer.text;
       },
       [](const std::string&) {
         return std::string("a page message must be the JSON text of one object");
       }},
  };
  for (const Reader& reader : readers) {
    for (const char* form : {"arrays", "objects", "arrays inside an object"}) {
      SCOPED_TRACE(std::string(reader.name) + ", " + form);
      const Deep d = deep(form, reader.limit);
      ASSERT_EQ(d.text.size(), reader.limit);
      EXPECT_EQ(reader.read(d.text), reader.refusal(depth_refusal(d)));
    }
  }

  // Alive, and still answering the page.
  auto identity = app.call("installer_build_identity");
  EXPECT_TRUE(identity.ok) << identity.text;
}

}  // namespace
}  // namespace vd::app
