// Feeds arbitrary bytes to the ELF reader: it must answer or refuse, never crash.
#include <cstddef>
#include <cstdint>

#include "platform/prefpanes/Elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::prefpanes::SpanSource source({data, size});
  auto info = platform::prefpanes::readElf(source, "input");
  if (info) (void)platform::prefpanes::architectureName(info->identity);
  return 0;
}
