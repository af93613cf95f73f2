// The command blocks over the store, without their web page: built until
// the Commands page's own source is in the tree.
#include <array>

#include "commands.h"
#include "escape.h"
#include "store.h"

namespace druvapp {
namespace {

struct BlockName {
  const char *name;
  std::string CommandBlocks::*block;
};

constexpr std::array<BlockName, 4> kBlocks = {{
    {"cmd.start_job", &CommandBlocks::start_job},
    {"cmd.start_label", &CommandBlocks::start_label},
    {"cmd.end_label", &CommandBlocks::end_label},
    {"cmd.end_job", &CommandBlocks::end_job},
}};

}  // namespace

CommandBlocks LoadCommandBlocks(pappl_printer_t *printer) {
  CommandBlocks blocks;
  const StoredValues values = LoadPrinterValues(papplPrinterGetID(printer));
  for (const BlockName &entry : kBlocks) {
    const auto found = values.find(entry.name);
    if (found == values.end()) {
      continue;
    }
    // A damaged or oversized block is left out rather than sent in part.
    const std::optional<std::string> bytes = UnescapeBlock(found->second);
    if (bytes && bytes->size() <= kMaxCommandBlock) {
      blocks.*entry.block = *bytes;
    }
  }
  return blocks;
}

bool SaveCommandBlocks(pappl_printer_t *printer, const CommandBlocks &blocks) {
  for (const BlockName &entry : kBlocks) {
    if ((blocks.*entry.block).size() > kMaxCommandBlock) {
      return false;
    }
  }
  const int id = papplPrinterGetID(printer);
  for (const BlockName &entry : kBlocks) {
    const std::string &bytes = blocks.*entry.block;
    const std::optional<std::string> value =
        bytes.empty() ? std::nullopt : std::optional<std::string>(EscapeBlock(bytes));
    if (!StorePrinterValue(id, entry.name, value)) {
      return false;
    }
  }
  return true;
}

void AddCommandsPage(pappl_printer_t *) {}

}  // namespace druvapp
