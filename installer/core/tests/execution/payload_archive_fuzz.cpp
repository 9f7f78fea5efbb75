// Feeds arbitrary bytes to the payload archive reader. The first byte picks how many bytes each
// read of the source returns, so the reader's buffering meets every alignment, and whether every
// non-zero block gets a correct header checksum first, so that mutations reach the rules behind
// the checksum.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "execution/payload_archive.hpp"

namespace {

class InputSource final : public vd::core::ArchiveByteSource {
 public:
  InputSource(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  vd::Result<std::size_t> read_some(char* buffer, std::size_t size) override {
    std::size_t n = size < piece_ ? size : piece_;
    if (n > size_ - at_) n = size_ - at_;
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(data_[at_ + i]);
    at_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// FNV-1a: the reader's rules do not depend on the digest, and this keeps the runs fast.
class FnvDigest final : public vd::core::MemberDigest {
 public:
  void begin() override { hash_ = 14695981039346656037ull; }
  void update(const char* data, std::size_t size) override {
    if (size > vd::core::kPayloadHashPiece) __builtin_trap();
    for (std::size_t i = 0; i < size; ++i) {
      hash_ = (hash_ ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    }
  }
  std::string finish_hex() override { return std::to_string(hash_); }

 private:
  std::uint64_t hash_ = 0;
};

void fix_checksums(std::vector<std::uint8_t>& bytes) {
  for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
    std::uint8_t* block = bytes.data() + at;
    bool zero = true;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
      zero = zero && block[i] == 0;
      sum += (i >= 148 && i < 156) ? 32u : block[i];
    }
    if (zero) continue;
    for (int i = 6; i >= 0; --i) {
      block[148 + i] = static_cast<std::uint8_t>('0' + sum % 8);
      sum /= 8;
    }
    block[155] = 0;
  }
}

bool sorted_lines(const std::string& text) {
  if (text.empty() || text.back() != '\n') return false;
  std::string previous;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.empty() || line < previous) return false;
    previous = line;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + static_cast<std::size_t>(data[0] >> 1) * 131;
  std::vector<std::uint8_t> archive(data + 1, data + size);
  if (data[0] & 1) fix_checksums(archive);
  InputSource source(archive.data(), archive.size(), piece);
  FnvDigest digest;
  auto manifests = vd::core::read_payload_archive(source, digest);
  if (manifests.ok()) {
    // An accepted archive always has a file, and both texts are sorted, newline-ended lines.
    if (!sorted_lines(manifests->file_manifest)) __builtin_trap();
    if (!sorted_lines(manifests->permission_manifest)) __builtin_trap();
  } else if (manifests.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
