/*
 * Creates Markdown files in an existing workspace folder, under names rebuilt from the request's
 * other fields. Both creators take the same course: they trim the fields, judge the two paths as
 * text, rebuild the name and compare it with the caller's, resolve the workspace on disk and then
 * leave the writing to atomic_create_new_markdown. The order matters, because a request refused
 * for its texts must leave the disk alone. Nothing is shared between calls but constants, and each
 * refusal becomes an error result with a code, a message and the path asked for.
 */
#include "files/candidate_markdown.hpp"

#include <sys/stat.h>

#include <array>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/managed_path.hpp"
#include "files/markdown_file.hpp"

namespace tarvend::files {

namespace {

constexpr std::string_view kLayoutInvalid = "CANDIDATE_LAYOUT_INVALID";
constexpr std::string_view kChannelUnsupported = "CANDIDATE_CHANNEL_UNSUPPORTED";
constexpr std::string_view kSourceInvalid = "CANDIDATE_SOURCE_INVALID";
constexpr std::string_view kRequestIdInvalid = "CANDIDATE_REQUEST_ID_INVALID";
constexpr std::string_view kFilenameInvalid = "CANDIDATE_FILENAME_INVALID";
constexpr std::string_view kOccurredAtInvalid = "CANDIDATE_OCCURRED_AT_INVALID";

constexpr std::string_view kCandidateRootsNotAbsolute = "Candidate root and workspace must be absolute.";
constexpr std::string_view kCandidateNotDescendant =
    "Candidate workspace must be a managed descendant of the configured root.";
constexpr std::string_view kCandidateOccurredAtMessage = "Candidate occurredAt is invalid.";
constexpr std::string_view kCandidateContractInvalid = "Candidate filename or layout contract is invalid.";
constexpr std::string_view kCandidateWorkspaceUnsafe = "Candidate workspace is not a safe managed directory.";
constexpr std::string_view kCandidateDirectoryConflict = "Candidate directory conflicts with a file.";
constexpr std::string_view kCandidateParentMismatch = "Candidate file parent does not equal the rebuilt directory.";
constexpr std::string_view kCandidateCreateFailed = "Candidate Markdown could not be created without overwrite.";

constexpr std::string_view kCopyOutsideRoot = "MANAGED_COPY_PATH_OUTSIDE_ROOT";
constexpr std::string_view kCopyChannelInvalid = "MANAGED_COPY_CHANNEL_INVALID";
constexpr std::string_view kCopySourceInvalid = "MANAGED_COPY_SOURCE_INVALID";
constexpr std::string_view kCopyFilenameInvalid = "MANAGED_COPY_FILENAME_INVALID";
constexpr std::string_view kCopyWorkspaceOutside = "Managed-copy workspace is outside the configured root.";
constexpr std::string_view kCopyChannelMessage = "Managed-copy channel is invalid.";
constexpr std::string_view kCopySourceMessage = "Managed-copy source FileRef ID is invalid.";
constexpr std::string_view kCopyFilenameMessage = "Managed-copy filename does not match its source identity.";
constexpr std::string_view kCopyWorkspaceUnsafe = "Managed-copy workspace is not a safe managed directory.";
constexpr std::string_view kCopyParentInvalid = "Managed-copy parent is invalid.";
constexpr std::string_view kCopyCreateFailed = "Managed-copy Markdown could not be created without overwrite.";

constexpr std::string_view kWorkspaceRootLayout = "workspaceRoot";
// A 32-bit hash has only 8 hex digits, while copy names use 12; the second hash supplies the rest.
// Changing this basis alters the last four digits of copy names and leaves candidate names as they
// are.
constexpr std::uint32_t kSecondShortIdOffsetBasis = 2654435761U;
constexpr std::size_t kCandidateShortIdLength = 8;
constexpr std::size_t kCopyShortIdLength = 12;
constexpr std::size_t kMaxShortIdSourceBytes = 256;
// Counted in bytes, not characters. The longest name rebuilt here, a literature-outline candidate
// from a user, has 53.
constexpr std::size_t kMaxDirectFileNameBytes = 160;

struct QuickAnalysisOwner {
  std::string_view owner_type;
  std::string_view prefix;
};
// The left text is what a request sends, the right one opens the file name. A new row is enough to
// make create_managed_candidate_markdown accept that owner type, but the array size has to grow
// with it. Changing a prefix makes requests that carry the former name fail the comparison.
constexpr std::array<QuickAnalysisOwner, 6> kQuickAnalysisOwners = {{
    {"finding", "finding"},
    {"outputGap", "output-gap"},
    {"resultItem", "result-item"},
    {"experimentRun", "experiment-run"},
    {"researchOutput", "research-output"},
    {"outputCandidate", "output-candidate"},
}};

// The pointer leads into the constant table, so it stays valid for the whole run. Null means an
// unknown owner type; the match is exact, including case.
const QuickAnalysisOwner* quick_analysis_owner(std::string_view owner_type) {
  for (const auto& owner : kQuickAnalysisOwners) {
    if (owner.owner_type == owner_type) return &owner;
  }
  return nullptr;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Checks nothing itself: both positions must exist and hold digits, which each caller tests first.
// "07" gives 7.
int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// "Z", or "+HH:MM" / "-HH:MM" with an hour up to 23, and nothing after it.
bool time_zone_designator(std::string_view rest) {
  if (rest == "Z") return true;
  // The length is tested first, so the fixed positions below exist. "+05:30" passes, "+0530" fails
  // on its length and "+24:00" on its hour.
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return false;
  for (const std::size_t i : {1, 2, 4, 5}) {
    if (!ascii_digit(rest[i])) return false;
  }
  return two_digits(rest, 1) <= 23 && two_digits(rest, 4) <= 59;
}

// "prefix_source_YYYY-MM-DD_HHMMSS_shortid.md" from a timestamp that passed the grammar.
Result<std::string> candidate_file_name(std::string_view prefix, std::string_view source,
                                        std::string_view occurred_at, std::string_view request_id) {
  // A bad request id ends the call here with its own code, before any part of the name is built.
  auto short_id = stable_request_short_id(request_id, kCandidateShortIdLength);
  if (!short_id) return fail(short_id.error());
  std::string name(prefix);
  name += '_';
  name += source;
  name += '_';
  // The parts are cut by position, so the text must already have passed
  // valid_candidate_occurred_at; substr throws when it starts beyond the end.
  // 2024-05-06T07:08:09.5+02:00 gives 2024-05-06_070809: the fraction and the offset are dropped
  // and the time is not converted, so it stays the sender's local time.
  name += occurred_at.substr(0, 10);
  name += '_';
  name += occurred_at.substr(11, 2);
  name += occurred_at.substr(14, 2);
  name += occurred_at.substr(17, 2);
  name += '_';
  // Requests of the same second, owner and source are told apart by this part alone.
  name += *short_id;
  name += ".md";
  return name;
}

bool user_or_ai(std::string_view source) { return source == "user" || source == "ai"; }

// The channels a literature entry's candidates may be for, with their name prefixes.
std::optional<std::string_view> literature_channel_prefix(std::string_view channel) {
  // Candidate names and copy names both open with these prefixes, so a change here reaches both
  // creators. The hyphens leave the underscore free to separate the parts of the name.
  if (channel == "dedicated_notes") return "dedicated-notes";
  if (channel == "literature_outline") return "literature-outline";
  return std::nullopt;
}

// The path is joined from the texts as given, perhaps before either was checked. In an error it
// tells what was asked for, not that anything exists there. The file flags and the byte count keep
// their defaults of false and 0.
CreateNewMarkdownResult error_result(std::string_view workspace, std::string_view file_name, std::string_view code,
                                     std::string_view message, bool retryable = false) {
  CreateNewMarkdownResult out;
  out.status = "error";
  out.file_name = std::string(file_name);
  out.path = path_for_result(std::filesystem::path(std::string(workspace)) / std::string(file_name));
  out.retryable = retryable;
  out.error_code = std::string(code);
  out.error_message = std::string(message);
  return out;
}

CreateNewMarkdownResult created_result(const std::filesystem::path& target, std::string_view file_name,
                                       CreateNewOutcome outcome, std::size_t bytes) {
  CreateNewMarkdownResult out;
  // Every outcome but Created counts as a reuse, so exactly one of the two file flags is set in a
  // result built here.
  const bool created = outcome == CreateNewOutcome::Created;
  out.status = created ? "success" : "skipped";
  out.file_name = std::string(file_name);
  out.path = path_for_result(target);
  out.created_file = created;
  out.reused_file = !created;
  out.bytes_written = bytes;
  return out;
}

// A strict managed descendant of the root, by the texts alone.
bool strictly_below_root(const std::string& root, const std::string& workspace) {
  const auto relative = descendant_relative(root, workspace);
  // An empty relative path stands for the root itself, which is no workspace: files may go only
  // into folders below it.
  return relative && !relative->empty();
}

// The workspace's canonical folder: an existing entry strictly below the root reached
// without links; none when it is not one.
std::optional<std::filesystem::path> safe_workspace(const std::string& root, const std::string& workspace) {
  // The reason for a failure is dropped here, since each creator answers with a code of its own.
  auto canonical = validate_existing_managed_path(root, workspace);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

bool is_existing_folder(const std::filesystem::path& path) {
  struct stat st {};
  // A path that cannot be examined counts as no folder, just like a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the target's folder is the workspace itself, component by component.
bool parent_is_workspace(const std::filesystem::path& target, const std::filesystem::path& workspace) {
  const auto parent = parent_folder(target.native());
  // A target without a parent folder counts as a mismatch.
  return parent && path_name_parts(*parent) == path_name_parts(workspace.native());
}

}  // namespace

nlohmann::ordered_json to_json(const CreateNewMarkdownResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = result.status;
  out["fileName"] = result.file_name;
  out["path"] = result.path;
  out["createdDirectories"] = false;  // these files go into folders that exist
  out["createdFile"] = result.created_file;
  out["reusedFile"] = result.reused_file;
  out["bytesWritten"] = result.bytes_written;
  out["encoding"] = "utf-8";
  out["retryable"] = result.retryable;
  // An absent code or message is written as null, not left out, so the page finds the same keys
  // whatever the status.
  out["errorCode"] = result.error_code ? nlohmann::ordered_json(*result.error_code) : nlohmann::ordered_json(nullptr);
  out["errorMessage"] =
      result.error_message ? nlohmann::ordered_json(*result.error_message) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<std::string> stable_request_short_id(std::string_view id, std::size_t length) {
  // An empty id is refused because it would still hash to a valid looking value, the same for
  // every request without one.
  if (id.empty() || id.size() > kMaxShortIdSourceBytes) return fail_code(kRequestIdInvalid);
  // The test runs byte by byte, so any character outside ASCII fails at its first byte.
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_digit(c) || c == '-' ||
                         c == '.' || c == ':' || c == '_';
    if (!allowed) return fail_code(kRequestIdInvalid);
  }
  const std::string both =
      digest::hex8(digest::fnv1a32(id)) + digest::hex8(digest::fnv1a32(id, kSecondShortIdOffsetBasis));
  // A length of 8 yields just the first hash, 12 adds four digits of the second, and anything
  // above 16 still yields 16. Different ids can share a short id, so it must not serve as a unique
  // key.
  return both.substr(0, length);
}

bool valid_candidate_calendar_date(std::string_view date) {
  // The length comes first, because the fixed positions read after it reach up to 9.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!ascii_digit(date[i])) return false;
  }
  // The year is put together from two pairs: "2024" gives 20 * 100 + 24.
  const int year = two_digits(date, 0) * 100 + two_digits(date, 2);
  const int month = two_digits(date, 5);
  const int day = two_digits(date, 8);
  // The month must be in range before it indexes the table below; month 0 would read outside it.
  if (month < 1 || month > 12 || day < 1) return false;
  constexpr std::array<int, 12> kDaysInMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when 400 divides them: 2000-02-29 is accepted, 1900-02-29 is
  // not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = month == 2 && leap ? 29 : kDaysInMonth[static_cast<std::size_t>(month - 1)];
  return day <= days;
}

bool valid_candidate_occurred_at(std::string_view text) {
  // Date and time take 19 characters and the zone at least one more. This also covers the fixed
  // positions read below, the last of which is 18.
  if (text.size() < 20) return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!ascii_digit(text[i])) return false;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
  if (!valid_candidate_calendar_date(text.substr(0, 10))) return false;
  // A leap second, written as second 60, is refused.
  if (two_digits(text, 11) > 23 || two_digits(text, 14) > 59 || two_digits(text, 17) > 59) return false;
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {
    // Counting starts behind the dot. For ".250Z" it stops at 4, which makes 3 fraction digits and
    // leaves "Z"; for ".Z" it stops at 1, and a fraction without digits is refused.
    std::size_t digits = 1;
    while (digits < rest.size() && ascii_digit(rest[digits])) ++digits;
    const std::size_t fraction = digits - 1;
    if (fraction < 1 || fraction > 9) return false;
    rest.remove_prefix(digits);
  }
  // A text without a zone is refused here, since an empty rest is no designator.
  return time_zone_designator(rest);
}

Result<void> validate_direct_markdown_filename(std::string_view name) {
  if (name.size() < 3 || name.size() > kMaxDirectFileNameBytes) return fail_code(kFilenameInvalid);
  // Without separators the name stays a single path component, so joining it to the workspace
  // cannot lead into another folder. The ending is matched with its case: ".MD" is refused.
  if (name.find_first_of("/\\") != std::string_view::npos || !name.ends_with(".md")) {
    return fail_code(kFilenameInvalid);
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // below; the cast keeps other UTF-8 names acceptable.
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) return fail_code(kFilenameInvalid);
    // U+0080 to U+009F, the C1 controls, are 0xC2 followed by 0x80 to 0x9F in UTF-8.
    if (byte == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return fail_code(kFilenameInvalid);
    }
  }
  return {};
}

Result<std::string> expected_review_candidate_filename(std::string_view channel, std::string_view source,
                                                       std::string_view occurred_at, std::string_view request_id) {
  // The checks run in the order channel, source, request id, and the first failure gives the code.
  // The timestamp is not checked here or in the sibling functions; callers must have validated it,
  // because the name is cut from it by position.
  if (channel != "primary") return fail_code(kChannelUnsupported);
  if (!user_or_ai(source)) return fail_code(kSourceInvalid);
  return candidate_file_name("review", source, occurred_at, request_id);
}

Result<std::string> expected_experiment_candidate_filename(std::string_view channel, std::string_view source,
                                                           std::string_view occurred_at, std::string_view request_id) {
  if (channel != "primary") return fail_code(kChannelUnsupported);
  if (!user_or_ai(source)) return fail_code(kSourceInvalid);
  return candidate_file_name("experiment", source, occurred_at, request_id);
}

Result<std::string> expected_literature_candidate_filename(std::string_view channel, std::string_view source,
                                                           std::string_view occurred_at, std::string_view request_id) {
  // The prefix depends on the channel here, not on the owner, so the lookup also serves as the
  // channel check.
  const auto prefix = literature_channel_prefix(channel);
  if (!prefix) return fail_code(kChannelUnsupported);
  if (!user_or_ai(source)) return fail_code(kSourceInvalid);
  return candidate_file_name(*prefix, source, occurred_at, request_id);
}

Result<std::string> expected_quick_analysis_primary_candidate_filename(std::string_view owner_type,
                                                                       std::string_view channel,
                                                                       std::string_view source,
                                                                       std::string_view occurred_at,
                                                                       std::string_view request_id) {
  // The owner type is judged before the channel, so an unknown one gives the layout code whatever
  // the other fields hold.
  const auto* owner = quick_analysis_owner(owner_type);
  if (owner == nullptr) return fail_code(kLayoutInvalid);
  if (channel != "primary") return fail_code(kChannelUnsupported);
  // A quick analysis is always the assistant's.
  if (source != "ai") return fail_code(kSourceInvalid);
  return candidate_file_name(owner->prefix, source, occurred_at, request_id);
}

CreateNewMarkdownResult create_managed_candidate_markdown(const CandidateMarkdownRequest& request,
                                                          const FileSystemOps& ops) {
  const std::string root = unicode::trim_white_space(request.configured_root);
  const std::string workspace = unicode::trim_white_space(request.workspace_directory);
  const std::string layout = unicode::trim_white_space(request.layout);
  const std::string owner_type = unicode::trim_white_space(request.owner_type);
  const std::string channel = unicode::trim_white_space(request.manuscript_channel);
  const std::string source = unicode::trim_white_space(request.source);
  const std::string occurred_at = unicode::trim_white_space(request.occurred_at);
  const std::string request_id = unicode::trim_white_space(request.request_id);
  const std::string file_name = unicode::trim_white_space(request.expected_file_name);
  // Binds the trimmed workspace and name, so that each refusal below reports the same path.
  auto refuse = [&](std::string_view code, std::string_view message, bool retryable = false) {
    return error_result(workspace, file_name, code, message, retryable);
  };

  // Nothing below touches the disk until the name is settled.
  if (!is_absolute_path(root) || !is_absolute_path(workspace)) {
    return refuse(code::kCandidatePathInvalid, kCandidateRootsNotAbsolute);
  }
  if (!strictly_below_root(root, workspace)) return refuse(code::kCandidatePathOutsideRoot, kCandidateNotDescendant);
  // This has to precede the rebuilding of the name, which relies on the grammar's fixed positions.
  if (!valid_candidate_occurred_at(occurred_at)) return refuse(kOccurredAtInvalid, kCandidateOccurredAtMessage);
  if (layout != kWorkspaceRootLayout) return refuse(kLayoutInvalid, kCandidateContractInvalid);

  // Starts out as a failure, which stays in place when no branch below knows the owner type.
  Result<std::string> expected = fail_code(kLayoutInvalid);
  if (owner_type == "review") {
    expected = expected_review_candidate_filename(channel, source, occurred_at, request_id);
  } else if (owner_type == "experiment") {
    expected = expected_experiment_candidate_filename(channel, source, occurred_at, request_id);
  } else if (owner_type == "literature") {
    expected = expected_literature_candidate_filename(channel, source, occurred_at, request_id);
  } else if (quick_analysis_owner(owner_type) != nullptr) {
    expected = expected_quick_analysis_primary_candidate_filename(owner_type, channel, source, occurred_at,
                                                                  request_id);
  }
  // The message is the same for each cause; only the code tells whether the channel, the source or
  // the request id failed.
  if (!expected) return refuse(expected.error(), kCandidateContractInvalid);
  // The caller's name never decides where the file goes. It is only a cross-check that both sides
  // derive the same name from the same fields.
  if (!validate_direct_markdown_filename(file_name) || file_name != *expected) {
    return refuse(kFilenameInvalid, kCandidateContractInvalid);
  }

  const auto canonical = safe_workspace(root, workspace);
  if (!canonical) return refuse(code::kCandidatePathOutsideRoot, kCandidateWorkspaceUnsafe);
  // The workspace exists at this point but may be a file, which is reported as a conflict and not
  // as a path outside the root.
  if (!is_existing_folder(*canonical)) return refuse(code::kCandidateFileConflict, kCandidateDirectoryConflict);
  const std::filesystem::path target = *canonical / file_name;
  if (!parent_is_workspace(target, *canonical)) return refuse(code::kCandidatePathOutsideRoot, kCandidateParentMismatch);

  // The content goes on exactly as received; unlike the other fields it is not trimmed.
  const auto created = atomic_create_new_markdown(target, request.content, ops);
  if (!created) {
    // Only a conflict with what stands there is final; anything else may pass later.
    const bool final_conflict =
        created.error() == code::kCandidateFileConflict || created.error() == code::kCandidateIdempotencyConflict;
    return refuse(created.error(), kCandidateCreateFailed, !final_conflict);
  }
  return created_result(target, file_name, *created, request.content.size());
}

// Gives the same code and message as the creator's first check, without running the creator.
CreateNewMarkdownResult candidate_paths_unusable(const CandidateMarkdownRequest& request) {
  return error_result(unicode::trim_white_space(request.workspace_directory),
                      unicode::trim_white_space(request.expected_file_name), code::kCandidatePathInvalid,
                      kCandidateRootsNotAbsolute);
}

// The counterpart for copies, equal to the answer of that creator's first check.
CreateNewMarkdownResult copy_paths_unusable(const ManagedCopyRequest& request) {
  return error_result(unicode::trim_white_space(request.workspace_directory),
                      unicode::trim_white_space(request.expected_file_name), kCopyOutsideRoot, kCopyWorkspaceOutside);
}

CreateNewMarkdownResult create_managed_workspace_markdown_copy(const ManagedCopyRequest& request,
                                                               const FileSystemOps& ops) {
  const std::string root = unicode::trim_white_space(request.configured_root);
  const std::string workspace = unicode::trim_white_space(request.workspace_directory);
  const std::string channel = unicode::trim_white_space(request.manuscript_channel);
  const std::string source_id = unicode::trim_white_space(request.source_file_ref_id);
  const std::string file_name = unicode::trim_white_space(request.expected_file_name);
  // Takes no retryable flag, unlike its namesake in the candidate creator: every failed copy is
  // reported as not retryable.
  auto refuse = [&](std::string_view code, std::string_view message) {
    return error_result(workspace, file_name, code, message);
  };

  // Relative paths and a workspace outside the root share one code here, whereas candidates tell
  // them apart.
  if (!is_absolute_path(root) || !is_absolute_path(workspace) || !strictly_below_root(root, workspace)) {
    return refuse(kCopyOutsideRoot, kCopyWorkspaceOutside);
  }
  const auto prefix = literature_channel_prefix(channel);
  if (!prefix) return refuse(kCopyChannelInvalid, kCopyChannelMessage);
  // The source is judged by its form alone; no record is looked up.
  const auto short_id = stable_request_short_id(source_id, kCopyShortIdLength);
  // The short id's own error names a request id, so it is replaced by the code for the source.
  if (!short_id) return refuse(kCopySourceInvalid, kCopySourceMessage);
  // The name holds no time: the same source and channel give the same name on every call, in the
  // form dedicated-notes_imported_, 12 digits and .md. That is what lets a repeated import meet
  // its earlier file.
  const std::string expected = std::string(*prefix) + "_imported_" + *short_id + ".md";
  if (!validate_direct_markdown_filename(file_name) || file_name != expected) {
    return refuse(kCopyFilenameInvalid, kCopyFilenameMessage);
  }

  const auto canonical = safe_workspace(root, workspace);
  // A workspace that fails the path check and one that is not a folder get the same answer.
  if (!canonical || !is_existing_folder(*canonical)) return refuse(kCopyOutsideRoot, kCopyWorkspaceUnsafe);
  const std::filesystem::path target = *canonical / file_name;
  if (!parent_is_workspace(target, *canonical)) return refuse(kCopyOutsideRoot, kCopyParentInvalid);

  const auto created = atomic_create_new_markdown(target, request.content, ops);
  if (!created) return refuse(created.error(), kCopyCreateFailed);
  return created_result(target, file_name, *created, request.content.size());
}

}  // namespace tarvend::files
