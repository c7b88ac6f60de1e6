/*
 * Builds the registry that holds the database path and one descriptor each for the review and
 * experiment primary adapters. The descriptor digests come from fixed strings, so they are the
 * same on each start. The path is only stored here; no database is opened.
 */
#include "provisioning_runtime/recovery_services.hpp"

#include "common/digest.hpp"

namespace tarvend::provisioning_runtime {

std::string length_prefixed_hash(std::string_view domain, const std::vector<std::string_view>& parts) {
  std::string bytes(domain);
  // The length before each part keeps the boundaries distinct: "ab", "c" and "a", "bc" hash
  // differently. A part of 300 bytes is preceded by six zero bytes, then 0x01 and 0x2c.
  for (const auto part : parts) {
    const std::uint64_t size = part.size();
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((size >> shift) & 0xff));
    bytes.append(part);
  }
  return digest::sha256_hex(bytes);
}

std::shared_ptr<ProductionAdapterRegistry> ProductionAdapterRegistry::build_review_and_experiment_primary(
    std::string database_path) {
  auto core = std::make_shared<ProductionAdapterRegistryCore>();
  core->database_path = std::move(database_path);
  core->review_primary = {
      length_prefixed_hash("morvik.review.primary.adapter-descriptor.v1",
                           {"morvik.review.primary.recovery", "review-primary-recovery@1", "review", "primary",
                            "ensure-directory:primary", "ensure-manuscript:primary",
                            "review-primary-target-identity@1", "review-primary-readback@1"}),
      "morvik.review.primary.recovery", "review-primary-recovery@1"};
  // The digest depends on the strings and on their order, so changing either gives a different
  // descriptor. This one hashes nine parts where review hashes eight.
  core->experiment_primary = {
      length_prefixed_hash("morvik.experiment.primary.adapter-descriptor.v1",
                           {"morvik.experiment.primary.recovery", "experiment-primary-recovery@1", "experiment",
                            "primary", "ensure-directory:primary", "ensure-manuscript:primary",
                            "experiment-primary-target-identity@1", "experiment-primary-readback@1",
                            "morvik.experiment.canonical-initial-content.v1"}),
      "morvik.experiment.primary.recovery", "experiment-primary-recovery@1"};
  return std::shared_ptr<ProductionAdapterRegistry>(new ProductionAdapterRegistry(std::move(core)));
}

}  // namespace tarvend::provisioning_runtime
