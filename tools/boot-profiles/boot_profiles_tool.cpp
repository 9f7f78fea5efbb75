// Writes the offline boot-profile document for releases of a catalog, each with the file and
// permission manifests that the host payload archive check gives for its host payload.
//
//   vd-boot-profiles CATALOG OUTPUT [RELEASE_ID=HOST_PAYLOAD]...
//
// CATALOG is the release index a signed catalog carries (schema 5); its SHA-256 becomes each
// profile's `source_catalog_sha256`. Each HOST_PAYLOAD must be the archive the release names, byte
// for byte. The document is read back with the program's own reader before it is written.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/release_rules.hpp"
#include "execution/payload_check.hpp"
#include "host/digest.hpp"
#include "plans/boot_profiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vd;

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return static_cast<bool>(in) || in.eof();
}

int fail(const std::string& text) {
  std::cerr << "vd-boot-profiles: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: vd-boot-profiles CATALOG OUTPUT [RELEASE_ID=HOST_PAYLOAD]...");
  const fs::path catalog_path = argv[1];
  const fs::path output = argv[2];
  std::string catalog;
  if (!read_file(catalog_path, catalog)) return fail("cannot read " + catalog_path.string());
  auto index = core::parse_release_index(catalog);
  if (!index.ok()) return fail(core::manifest_error_message(index.error()));
  const std::string catalog_sha256 = runtime::sha256_hex(catalog);

  core::BootProfiles document{core::kBootProfilesSchema, {}};
  for (int i = 3; i < argc; ++i) {
    const std::string pair = argv[i];
    const auto equals = pair.find('=');
    if (equals == std::string::npos) return fail("expected RELEASE_ID=HOST_PAYLOAD: " + pair);
    const std::string id = pair.substr(0, equals);
    const fs::path payload = pair.substr(equals + 1);
    const core::Release* release = nullptr;
    for (const core::Release& r : index->releases) {
      if (r.id == id) release = &r;
    }
    if (!release) return fail("the catalog has no release " + id);
    std::string bytes;
    if (!read_file(payload, bytes)) return fail("cannot read " + payload.string());
    if (bytes.size() != release->host_payload.size_bytes ||
        runtime::sha256_hex(bytes) != release->host_payload.sha256) {
      return fail(payload.string() + " is not the host payload that " + id + " names");
    }
    auto manifests = runtime::verify_host_payload_archive(payload);
    if (!manifests.ok()) return fail(payload.string() + ": " + manifests.error().joined());
    document.profiles.push_back(
        {*release, manifests->file_manifest, manifests->permission_manifest, catalog_sha256});
  }

  const std::string text = core::write_boot_profiles(document);
  if (auto loaded = core::load_boot_profiles(text); !loaded.ok()) {
    return fail("the document would be refused: " + loaded.error().joined());
  }
  const fs::path partial = output.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail("cannot write " + partial.string());
  }
  std::error_code ec;
  fs::rename(partial, output, ec);
  if (ec) return fail("cannot rename " + partial.string() + ": " + ec.message());
  return 0;
}
