// The mkinitramfs tool: read the list, pack it, write the archive beside the target and rename it.
#include "run.h"

#include <cstdio>
#include <fstream>
#include <string_view>

#include "cpio_newc.h"
#include "list_parser.h"

namespace tovek::mkinitramfs {

int run(const std::string& output_path, const std::string& list_path, std::ostream& err) {
  auto list = load_host_file(list_path);
  if (!list) {
    err << "mkinitramfs: " << list_path << ": cannot read\n";
    return 1;
  }
  std::string_view text(reinterpret_cast<const char*>(list->data()), list->size());
  ParseResult parsed = parse_list(text, load_host_file);
  if (parsed.error) {
    err << "mkinitramfs: " << list_path << ":" << parsed.error->line << ": " << parsed.error->reason << "\n";
    return 1;
  }
  std::vector<uint8_t> archive = pack_newc(parsed.entries);

  // Write beside the target and rename, so the old output survives a failed write.
  const std::string tmp_path = output_path + ".tmp";
  {
    std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    out.close();
    if (!out) {
      std::remove(tmp_path.c_str());
      err << "mkinitramfs: " << output_path << ": cannot write\n";
      return 1;
    }
  }
  if (std::rename(tmp_path.c_str(), output_path.c_str()) != 0) {
    std::remove(tmp_path.c_str());
    err << "mkinitramfs: " << output_path << ": cannot write\n";
    return 1;
  }
  return 0;
}

}  // namespace tovek::mkinitramfs
