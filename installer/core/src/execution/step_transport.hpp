#pragma once

// How each plan step reaches the tablet: a shell command, a block-device transfer, an upload, or
// work on the computer alone; and the exact command text of the script steps.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "plans/operation_plan.hpp"

namespace vd::core {

namespace transports {
struct Exec {
  std::string command;
  bool operator==(const Exec&) const = default;
};
struct StreamToBlockDevice {
  std::string partition;
  std::uint64_t expect_bytes = 0;
  bool operator==(const StreamToBlockDevice&) const = default;
};
struct CloneBlockDevice {
  std::string source_partition;
  std::string target_partition;
  std::uint64_t byte_count = 0;
  bool operator==(const CloneBlockDevice&) const = default;
};
struct CompareBlockDevices {
  std::string source_partition;
  std::string target_partition;
  std::uint64_t byte_count = 0;
  bool operator==(const CompareBlockDevices&) const = default;
};
struct HashBlockDevice {
  std::string partition;
  std::uint64_t byte_count = 0;
  bool operator==(const HashBlockDevice&) const = default;
};
struct UploadFile {
  std::string destination;  // tablet path
  std::uint32_t mode = 0;   // permission bits
  bool operator==(const UploadFile&) const = default;
};
struct ReadBlockDevice {
  std::string partition;
  std::uint64_t byte_count = 0;
  bool operator==(const ReadBlockDevice&) const = default;
};
struct Local {
  bool operator==(const Local&) const = default;
};
}  // namespace transports

struct StepTransport {
  // The order is the tag, 0 to 7.
  using Variant =
      std::variant<transports::Exec, transports::StreamToBlockDevice, transports::CloneBlockDevice,
                   transports::CompareBlockDevices, transports::HashBlockDevice,
                   transports::UploadFile, transports::ReadBlockDevice, transports::Local>;
  Variant value;

  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, StepTransport>>>
  StepTransport(T&& variant) : value(std::forward<T>(variant)) {}  // NOLINT: implicit by design

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  // "remote_command", "write_block_device", ... for the step_started event.
  std::string_view label() const;
  // The bytes the transfer declares; none for commands, uploads and local work.
  std::optional<std::uint64_t> declared_bytes() const;
  // The variant's name with its fields, for the executor's mismatch error.
  std::string debug_form() const;

  bool operator==(const StepTransport&) const = default;
};

// Texts whose presence in a rendered command makes the step a device write.
inline constexpr std::array<std::string_view, 9> device_write_command_markers = {
    "vd-slotctl select",
    "AutoUpdate=false",
    "systemctl mask",
    "systemctl unmask",
    "VDINSTALLER_FILESYSTEM_NORMALIZED",
    "VDINSTALLER_ROOT_COMPOSED",
    "VDINSTALLER_STORAGE_CREATED",
    "VDINSTALLER_RUNTIME_REMOVED",
    "VDINSTALLER_STOCK_POLICY_RESTORED",
};

// True for block-device writes, clones and uploads, and for commands holding a device-write text.
bool is_device_write(const StepTransport& transport);

// Fixed tablet paths the step executor fills before a script reads them.
inline constexpr std::string_view kBootWritersPath = "/tmp/vd-installer-boot-writers.sha256";
inline constexpr std::string_view kPayloadArchivePath = "/tmp/vd-installer-payload.tar";
inline constexpr std::string_view kDeviceEnvPath = "/tmp/vd-installer-device.env";
inline constexpr std::string_view kPayloadManifestPath = "/tmp/vd-installer-payload.sha256";
inline constexpr std::string_view kPayloadPermissionsPath = "/tmp/vd-installer-payload.permissions";
inline constexpr std::uint32_t kFixedFileMode = 0444;
inline constexpr std::uint32_t kDeviceEnvMode = 0600;
inline constexpr std::uint32_t kSlotToolMode = 0700;
inline constexpr std::uint32_t kRuntimeAssetMode = 0600;

// "sh -c", the quoted script, "vd-installer" as $0, then each argument quoted.
std::string script_command(std::string_view script, std::span<const std::string> arguments);

// The step's transport. `boot_state_dir` is the `lpgpr_dir` of the facts the run started with.
// Every kind has one.
std::optional<StepTransport> render_step_transport(const Step& step,
                                                   std::string_view boot_state_dir);

}  // namespace vd::core
