/*
 * Compares the activity helper carried in the runtime as bytes with the helper file from the
 * build, then checks its digest and its ELF layout. The digest is computed by the system's
 * sha256sum, so a mistake in the runtime's own hashing cannot hide itself. The ELF test walks the
 * program and section headers straight from the bytes, with nothing executed.
 */
#include "device/awake_helper.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/digest.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

// Copies with memcpy because a header inside the byte string need not be aligned for T. A read
// past the end records a test failure and gives a zeroed T, so the caller's loop goes on without
// touching memory outside the string.
template <typename T>
T read_at(std::string_view bytes, std::size_t offset) {
  T value;
  EXPECT_LE(offset + sizeof value, bytes.size());
  if (offset + sizeof value > bytes.size()) return T{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

TEST(ActivityHelperBytes, AreTheBuiltHelperFile) {
  std::string built = vd::testing::read_file(VD_AWAKE_HELPER_FILE);
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(ACTIVITY_HELPER_BYTES, built);
}

TEST(ActivityHelperBytes, DigestMatchesAnIndependentSha256OfTheFile) {
  std::FILE* pipe = ::popen("sha256sum '" VD_AWAKE_HELPER_FILE "'", "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ASSERT_EQ(::pclose(pipe), 0);
  // sha256sum prints the 64 hex digits first and the file name after them, so only the first 64
  // characters are compared.
  std::string expected(line, 64);
  EXPECT_EQ(activity_helper_sha256_hex(), expected);
  EXPECT_EQ(activity_helper_sha256_hex(), sha256_hex(ACTIVITY_HELPER_BYTES));
}

// The tablet runs it without a loader or a C library: a static aarch64 executable with no
// interpreter and no dynamic section.
TEST(ActivityHelperBytes, AreAStaticAarch64ExecutableWithoutInterpreter) {
  std::string_view elf = ACTIVITY_HELPER_BYTES;
  ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
  auto header = read_at<Elf64_Ehdr>(elf, 0);
  EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(header.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(header.e_machine, EM_AARCH64);
  EXPECT_EQ(header.e_type, ET_EXEC);
  // The loop below steps by sizeof(Elf64_Phdr), which finds the right entries only when the file
  // uses the same entry size.
  ASSERT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));

  bool entry_is_executable = false;
  int loads = 0;
  for (int i = 0; i < header.e_phnum; ++i) {
    auto segment = read_at<Elf64_Phdr>(elf, header.e_phoff + i * sizeof(Elf64_Phdr));
    EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "segment " << i;
    EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "segment " << i;
    EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_TLS)) << "segment " << i;
    if (segment.p_type != PT_LOAD) continue;
    ++loads;
    EXPECT_LE(segment.p_offset + segment.p_filesz, elf.size());
    EXPECT_FALSE((segment.p_flags & PF_W) && (segment.p_flags & PF_X)) << "segment " << i;
    // The entry point must lie in bytes that come from the file, hence p_filesz; the end is
    // exclusive.
    if ((segment.p_flags & PF_X) && header.e_entry >= segment.p_vaddr &&
        header.e_entry < segment.p_vaddr + segment.p_filesz) {
      entry_is_executable = true;
    }
  }
  EXPECT_GT(loads, 0);
  EXPECT_TRUE(entry_is_executable);

  ASSERT_EQ(header.e_shentsize, sizeof(Elf64_Shdr));
  for (int i = 0; i < header.e_shnum; ++i) {
    auto section = read_at<Elf64_Shdr>(elf, header.e_shoff + i * sizeof(Elf64_Shdr));
    EXPECT_NE(section.sh_type, static_cast<Elf64_Word>(SHT_DYNAMIC)) << "section " << i;
    EXPECT_NE(section.sh_type, static_cast<Elf64_Word>(SHT_DYNSYM)) << "section " << i;
    EXPECT_NE(section.sh_type, static_cast<Elf64_Word>(SHT_NOTE)) << "section " << i;
  }
}

}  // namespace
}  // namespace vd::runtime
