// sortextable <kernel-elf>: sorts the linked kernel's exception table in
// place, so that the kernel can binary-search it from the first fault on.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "sortextable.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sortextable <kernel-elf>\n");
    return 2;
  }
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "sortextable: %s: cannot read file\n", argv[1]);
      return 1;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto result = tovek::sortextable::sort_extable(bytes);
  if (!result.ok) {
    std::fprintf(stderr, "sortextable: %s: %s\n", argv[1], result.error.c_str());
    return 1;
  }
  if (result.moved) {
    std::ofstream out(argv[1], std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "sortextable: %s: cannot write file\n", argv[1]);
      return 1;
    }
  }
  return 0;
}
