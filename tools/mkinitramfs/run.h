// The whole mkinitramfs tool as one call, for main and the tests.
#pragma once

#include <ostream>
#include <string>

namespace tovek::mkinitramfs {

// The whole tool: reads the list, packs it and writes the archive. Errors go
// to `err` as "mkinitramfs: ..." lines. On any error the output file is left
// untouched, so a build never picks up a half-written archive.
// Returns the process exit status.
int run(const std::string& output_path, const std::string& list_path, std::ostream& err);

}  // namespace tovek::mkinitramfs
