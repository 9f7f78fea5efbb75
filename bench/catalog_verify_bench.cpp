// Time to verify a signed catalog of 28 releases (envelope, two signatures, release rules and the
// production filter), against the bare cost of the two Ed25519 verifications it must make.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "catalog/catalog_test_support.hpp"
#include "catalog/release_index.hpp"
#include "catalog/release_rules.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Calls f the given number of times, timing each call on its own, and returns the middle sample,
// so a few slow outliers do not shift the result. With an even count it takes the upper of the two
// middle values: 200 rounds give index 100, the 101st smallest. rounds must be at least 1, since
// an empty vector has no middle element.
template <class F>
double median_us(int rounds, F f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  using namespace vd::core;
  using namespace vd::core::testing;
  ReleaseIndex index{5, {}};
  // Even numbers get one device and odd numbers the other, so the 28 releases split into 14 and
  // 14.
  for (int i = 0; i < 28; ++i) {
    const bool ferrari = i % 2 == 0;
    index.releases.push_back(sample_release("android13-r" + std::to_string(i),
                                            ferrari ? "ferrari" : "chiappa",
                                            "release-" + std::to_string(i)));
  }
  EnvelopeSpec fields;
  fields.payload = serialize_release_index(index);
  const std::string doc = envelope(fields, {{&test_key_a(), ""}, {&test_key_b(), ""}});
  // One hour after the issue time taken from the same spec, so the result does not depend on the
  // host's clock.
  const std::uint64_t now = fields.issued_unix + 3600;
  const TrustedReleaseKeys keys = test_trusted_keys();

  std::size_t kept = 0;
  // The whole chain from envelope text to filtered index. Each stage aborts on failure, so that an
  // early rejection cannot be timed as a fast success.
  auto full = [&] {
    auto verified = verify_signed_release_index(doc, 57, now, keys);
    if (!verified.ok()) std::abort();
    auto parsed = parse_release_index(verified.value().payload);
    if (!parsed.ok()) std::abort();
    auto filtered = apply_distribution_mode(parsed.value(), DistributionMode::Production);
    if (!filtered.ok()) std::abort();
    kept = filtered.value().releases.size();
  };
  // Built outside the timed lambda, so that the reference pays for the two verifications and not
  // for assembling the signed text.
  const std::string input = signing_input(fields);
  const std::string sig_a = test_key_a().sign(input), sig_b = test_key_b().sign(input);
  auto reference = [&] {
    for (const auto* pair : {&sig_a, &sig_b}) {
      // The key is picked by comparing addresses, which keeps each signature with the key that
      // made it.
      const auto* key = pair == &sig_a ? &test_key_a() : &test_key_b();
      if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(pair->data()),
                                      reinterpret_cast<const unsigned char*>(input.data()),
                                      input.size(), key->public_key.data()) != 0) {
        std::abort();
      }
    }
  };
  // An untimed first run keeps one-time costs out of the samples.
  full();
  const double full_us = median_us(200, full);
  const double ref_us = median_us(200, reference);
  std::printf(
      "catalog: %zu releases, envelope %zu bytes, payload %zu bytes, %zu kept in production\n",
      index.releases.size(), doc.size(), fields.payload.size(), kept);
  std::printf("verify + rules + filter: %.1f us (median of 200)\n", full_us);
  std::printf("reference, two bare crypto_sign_verify_detached calls: %.1f us\n", ref_us);
  std::printf("ratio: %.2f\n", full_us / ref_us);
  return 0;
}
