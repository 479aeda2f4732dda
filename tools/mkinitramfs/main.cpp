// mkinitramfs <output.cpio> <listfile>: packs the files named in the list
// into a cpio "newc" archive for the kernel to unpack at boot.
#include <iostream>

#include "run.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mkinitramfs <output.cpio> <listfile>\n";
    return 2;
  }
  return tovek::mkinitramfs::run(argv[1], argv[2], std::cerr);
}
