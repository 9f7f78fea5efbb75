/*
 * Takes a connect request from the page through to a live session, and stops at the first step
 * that fails. The saved trust is read before the network is touched, because its fingerprint is
 * handed to the login as the pin. The device facts follow, since their serial hash is needed to
 * bind the host key to one tablet. Causes go to the log while the caller gets page text. On
 * success the session, the facts and the work-state guard leave together in one result.
 */
#include "device/connect.hpp"

#include "device/host_trust.hpp"
#include "device/keep_awake.hpp"
#include "device/read_facts.hpp"
#include "host/explainers.hpp"

namespace vd::runtime {

namespace {

constexpr std::string_view kRiskNotAcknowledged =
    "Accept the device risks and usage counts before connecting";
constexpr std::string_view kNotUsbAddress =
    "This installer only connects through the tablet\u2019s direct USB address.";
constexpr std::string_view kTrustUnverifiable =
    "The saved tablet identity could not be verified. Open the active log for details.";
constexpr std::string_view kNoSshIdentity =
    "The tablet did not provide an SSH identity, so the installer stopped.";
constexpr std::string_view kTrustNotSaved =
    "The tablet identity could not be saved safely, so the installer stopped before continuing.";

// Every failure of `connect_command` is built here without added context, so that the page text
// stays the error's only message.
Error page_text(std::string_view text) { return Error(std::string(text)); }

void log_inventory_received(const DiagnosticLogger& logger, const core::DeviceFacts& facts) {
  Fields fields = Fields::object();
  fields["model"] = facts.model;
  fields["compatible"] = facts.compatible;
  fields["base_os"] = facts.os_version;
  fields["kernel_release"] = facts.kernel_release;
  fields["quill_sha256"] = facts.quill_library_sha256;
  // Only the first twelve characters of the serial hash enter the log.
  fields["device_id"] = facts.serial_hash.substr(0, 12);
  fields["running_slot"] = core::slot_json(facts.running_slot);
  fields["selected_slot"] = core::slot_json(facts.selected_slot);
  fields["root_read_only"] = facts.root_read_only;
  fields["battery_percent"] = facts.battery_percent;
  fields["battery_charging"] = facts.battery_charging;
  fields["home_free_bytes"] = facts.home_free_bytes;
  logger.log_event("inventory_received", std::move(fields));
}

}  // namespace

std::string connect_answer(const core::DeviceFacts& facts, std::string_view host_fingerprint) {
  json::Ordered answer = json::Ordered::object();
  answer["facts"] = core::device_facts_json_value(facts);
  answer["hostFingerprint"] = std::string(host_fingerprint);
  return json::compact(answer);
}

Result<ConnectedTablet> connect_command(TabletConnectRequest request) {
  if (!request.initial_risk_acknowledged) return page_text(kRiskNotAcknowledged);
  if (request.host != kTabletUsbAddress) return page_text(kNotUsbAddress);

  const DiagnosticLogger& logger = request.logger;
  // Both redactions are registered before the first event, and before the password is moved into
  // the credentials below.
  logger.add_redaction(request.host, "<tablet-address>");
  logger.add_redaction(request.password, "<redacted-secret>");
  logger.log_event("connection_started",
                   Fields{{"authentication", "password"},
                          {"uses_default_host", request.host == kTabletUsbAddress}});

  // Declared ahead of the session, so an early return destroys the session first and drops the
  // guard last.
  std::shared_ptr<void> guard;
  if (request.lock_work_state) guard = request.lock_work_state();

  auto trust = load_host_trust(request.trust_path, request.host);
  // A trust file that exists but can't be read or is invalid ends the attempt here, before any
  // connection. A missing file is no error and leaves the pin empty.
  if (!trust.ok()) {
    logger.log_error_event("tablet_host_trust_read_failed", trust.error());
    return page_text(kTrustUnverifiable);
  }
  std::optional<std::string> pin;
  if (*trust) pin = (*trust)->fingerprint;

  auto connected =
      connect_tablet(request.host, "root", TabletCredentials(std::move(request.password)),
                     std::move(pin), nullptr, std::move(request.options));
  if (!connected.ok()) {
    logger.log_event("connection_failed", Fields{{"error", connected.error().joined()}});
    return page_text(explain_connect_error(connected.error()));
  }
  TabletSession session = std::move(*connected);
  log_awake_inhibitor_active(session, logger);

  auto facts = read_device_facts(session);
  if (!facts.ok()) {
    logger.log_event("inventory_failed", Fields{{"error", facts.error().joined()}});
    return page_text(facts_unreadable_message());
  }

  // `bind_host_trust` would refuse an empty fingerprint too, but the page would then blame saving
  // the identity.
  if (!session.host_key_fingerprint || session.host_key_fingerprint->empty()) {
    return page_text(kNoSshIdentity);
  }
  // A copy, because the session it comes from is moved into the result further down.
  const std::string fingerprint = *session.host_key_fingerprint;

  // Must succeed before the session is handed out: it either confirms the saved key and serial
  // hash or records them on first contact.
  auto bound = bind_host_trust(request.trust_path, request.host, fingerprint, facts->serial_hash);
  if (!bound.ok()) {
    logger.log_error_event("tablet_host_trust_write_failed", bound.error());
    close_tablet_session(session);
    return page_text(kTrustNotSaved);
  }

  log_inventory_received(logger, *facts);
  // The facts are copied, not moved, because `connect_answer` reads them again in the same
  // initialiser.
  ConnectedTablet result{std::move(session), *facts, fingerprint,
                         connect_answer(*facts, fingerprint), std::move(guard)};
  return result;
}

}  // namespace vd::runtime
