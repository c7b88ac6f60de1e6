#include "ai_gateway/plain_call.hpp"

namespace tarvend::ai_gateway {
namespace {

// Gathers a plain response within its bounds: an error body up to 16384 bytes, a
// successful body up to 1,000,000 bytes (refused at once when its declared length
// is larger, and as soon as more arrives than that).
class PlainResponseReader final : public platform::http::ResponseReader {
 public:
  platform::http::Flow on_head(const platform::http::ResponseHead& head) override {
    head_ = head;
    if (success() && head.content_length && *head.content_length > kMaxResponseBytes) {
      oversize_ = true;
      return platform::http::Flow::Stop;
    }
    return platform::http::Flow::Continue;
  }

  platform::http::Flow on_body(std::string_view chunk) override {
    if (!success()) {
      const std::size_t room = kMaxErrorBodyBytes - body_.size();
      body_.append(chunk.substr(0, room));
      return body_.size() >= kMaxErrorBodyBytes ? platform::http::Flow::Stop : platform::http::Flow::Continue;
    }
    if (body_.size() + chunk.size() > kMaxResponseBytes) {
      oversize_ = true;
      return platform::http::Flow::Stop;
    }
    body_.append(chunk);
    return platform::http::Flow::Continue;
  }

  bool success() const { return head_.status >= 200 && head_.status <= 299; }
  std::uint16_t status() const { return head_.status; }
  bool oversize() const { return oversize_; }
  const std::string& body() const { return body_; }

 private:
  platform::http::ResponseHead head_;
  std::string body_;
  bool oversize_ = false;
};

}  // namespace

AIResult<AITextResponse> run_ai_text(ProviderConfigurationService& configuration, std::string_view prompt,
                                     std::uint64_t expected_configuration_revision,
                                     platform::http::Timeouts timeouts) {
  auto trimmed = validate_prompt(prompt);
  if (!trimmed) return std::unexpected(trimmed.error());
  auto client = build_ai_http_client(timeouts);
  if (!client) return std::unexpected(client.error());
  // Nothing has gone over the network up to here; the configuration lock is held
  // only while the snapshot is taken.
  auto snapshot = configuration.resolve_snapshot(expected_configuration_revision);
  if (!snapshot) return std::unexpected(snapshot.error());
  const ProviderPreset& preset = snapshot->preset;
  const std::string body = request_body_text(build_chat_request(*trimmed, preset));

  PlainResponseReader reader;
  const auto sent = client->post({preset.endpoint, snapshot->secret.text(), body}, reader);
  if (!sent && !sent.error().head_received) return std::unexpected(request_error(preset.display_name, sent.error().kind));
  // A failure while reading an error body ends the reading with what was gathered.
  if (!reader.success()) return std::unexpected(http_status_error_with_body(preset.display_name, reader.status(), reader.body(),
                                                                                    snapshot->secret.text()));
  if (reader.oversize()) {
    return std::unexpected(ai_error("invalid_response", preset.display_name + " 响应超过允许大小。", false));
  }
  if (!sent) return std::unexpected(request_error(preset.display_name, sent.error().kind));
  return parse_chat_completions_response(reader.body(), preset.provider, preset.model, preset.display_name);
}

}  // namespace tarvend::ai_gateway
