#pragma once
// Managed entry provisioning: makes sure that an owner's workspace folder and its
// Markdown manuscript exist below the managed root. Missing folders and a missing
// manuscript are created, sound ones are reused, nothing is ever overwritten and
// nothing is reached through a link. Every outcome, failures included, is a
// `ProvisionManagedEntryResult` saying exactly what this call did on disk.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "files/durable_write.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::provisioning_mainline {

namespace code {
inline constexpr std::string_view kOwnerNotFound = "PROVISIONING_OWNER_NOT_FOUND";
inline constexpr std::string_view kManuscriptChannelInvalid = "PROVISIONING_MANUSCRIPT_CHANNEL_INVALID";
inline constexpr std::string_view kRootInvalid = "PROVISIONING_ROOT_INVALID";
inline constexpr std::string_view kBodyCreateFailed = "PROVISIONING_BODY_CREATE_FAILED";
inline constexpr std::string_view kBodyMissingRepairRequired = "PROVISIONING_BODY_MISSING_REPAIR_REQUIRED";
inline constexpr std::string_view kBodyReadbackFailed = "PROVISIONING_BODY_READBACK_FAILED";
inline constexpr std::string_view kBodyEncodingUnsupported = "PROVISIONING_BODY_ENCODING_UNSUPPORTED";
inline constexpr std::string_view kBodyConflict = "PROVISIONING_BODY_CONFLICT";
}  // namespace code

// The two folder creations are not calls of the file-system seam; these named fault
// points make them fail (as a failed mkdir would) in tests.
inline constexpr std::string_view kFaultCreateParents = "provisioning.entry.create_parents";
inline constexpr std::string_view kFaultCreateDirectory = "provisioning.entry.create_directory";
// The new manuscript's steps, each hit right before its call (a Fail makes the call
// fail with EIO): its bytes, its flush, its name, the folder's flush, and, without
// unnamed files, the drop of its temporary name after a hard link named it.
inline constexpr files::WriteStepPoints kBodyCreatePoints{
    "provisioning.entry.write",       "provisioning.entry.sync",          "provisioning.entry.link", nullptr,
    "provisioning.entry.sync_folder", "provisioning.entry.drop_temporary"};

enum class ProvisionStatus { Success, Skipped, Partial, Error };
std::string_view status_text(ProvisionStatus status);

struct ProvisionManagedEntryResult {
  ProvisionStatus status = ProvisionStatus::Error;
  std::string directory_path;
  std::string body_path;
  bool created_directory = false;
  bool created_body = false;
  bool reused_directory = false;
  bool reused_body = false;
  bool retryable = false;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;

  // The builders take the paths' raw bytes; the record holds them as text with
  // invalid UTF-8 replaced by U+FFFD.
  //
  // No manuscript was created (or it was removed again). Unless this call created the
  // folder, `reused_directory` says whether the reported folder is a directory now.
  static ProvisionManagedEntryResult failure(ProvisionStatus status, std::string_view directory_path,
                                             std::string_view body_path, bool created_directory,
                                             std::string_view code, std::string_view message, bool retryable);
  // The manuscript was created by this call and is still on disk.
  static ProvisionManagedEntryResult failure_after_body_create(std::string_view directory_path,
                                                               std::string_view body_path, bool created_directory,
                                                               std::string_view code, std::string_view message);
  static ProvisionManagedEntryResult created(std::string_view directory_path, std::string_view body_path,
                                             bool created_directory);
  static ProvisionManagedEntryResult reused(std::string_view directory_path, std::string_view body_path,
                                            bool created_directory);

  bool operator==(const ProvisionManagedEntryResult&) const = default;
};

// The reply record: its ten keys in their declared order.
nlohmann::ordered_json to_json_value(const ProvisionManagedEntryResult& result);

struct ManagedEntryRequest {
  std::string owner_type;
  std::string manuscript_channel;
  std::string configured_root;
  std::string target_directory;
  std::string body_path;
  std::string initial_content;
  bool allow_create_body = false;
};

// The command: trims the texts (never the content), checks the owner, channel and
// file name against the managed entry contract, then runs the core.
ProvisionManagedEntryResult provision_managed_entry(const ManagedEntryRequest& request,
                                                    const files::FileSystemOps& ops = files::system_file_system_ops());

struct ManagedEntryCoreInput {
  std::string configured_root;   // trimmed
  std::string target_directory;  // trimmed
  std::string body_path;         // trimmed
  std::string initial_content;
  bool allow_create_body = false;
  bool permit_initial_content = false;
};

// The answer when one of the command's paths names no path (its text holds a NUL): the
// failure of a path that is not absolute, with the trimmed target and body texts,
// before anything else is looked at.
ProvisionManagedEntryResult unusable_path_result(std::string_view target_directory, std::string_view body_path);

// The physical work, shared with the experiment and run commands.
ProvisionManagedEntryResult provision_managed_entry_core(const ManagedEntryCoreInput& input,
                                                         const files::FileSystemOps& ops = files::system_file_system_ops());

// The body must be a direct child of the target folder with a valid UTF-8 name and
// a Markdown extension ("md" or "markdown", any ASCII case). Answers that name's bytes.
Result<std::string> validate_body_target(std::string_view target_directory, std::string_view body_path);

// The last named component of a path text ("." and repeated or trailing "/" make
// no difference), or none when there is none or it is "..".
std::optional<std::string_view> last_component_name(std::string_view path);

// Whether `path` names an entry directly inside `folder`, compared component by
// component: both absolute or both relative, "." and repeated or trailing "/" make
// no difference, and the last component of `path` is a name (not "..").
bool is_direct_child_of(std::string_view path, std::string_view folder);

}  // namespace tarvend::provisioning_mainline
