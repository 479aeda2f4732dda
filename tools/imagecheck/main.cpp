// imagecheck <Image> <kernel-elf>: verifies the boot image header against
// the symbols of the ELF file it was made from.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "elf_reader.h"
#include "image_check.h"

namespace {

std::optional<std::vector<uint8_t>> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovek::imagecheck;
  if (argc != 3) {
    std::fprintf(stderr, "usage: imagecheck <Image> <kernel-elf>\n");
    return 2;
  }
  auto image = read_file(argv[1]);
  if (!image) {
    std::printf("imagecheck: %s: cannot read file\n", argv[1]);
    return 1;
  }
  auto elf_bytes = read_file(argv[2]);
  if (!elf_bytes) {
    std::printf("imagecheck: %s: cannot read file\n", argv[2]);
    return 1;
  }
  ElfReadResult elf = read_elf(*elf_bytes);
  if (!elf.info) {
    std::printf("imagecheck: %s: %s\n", argv[2], elf.error.c_str());
    return 1;
  }
  std::vector<std::string> failures = check_image(*image, *elf.info);
  for (const std::string& f : failures) std::printf("imagecheck: %s\n", f.c_str());
  if (!failures.empty()) return 1;
  std::printf("imagecheck: ok\n");
  return 0;
}
