// Fuzz target: one /dev/kmsg record, any bytes, through the record parser
// and on to the texts the watcher logs about it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logwatch/kmsg_record.h"
#include "logwatch/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto boot = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto r = vigil::logwatch::ParseKmsgRecord(in, boot);
  if (r.err) {
    auto text = vigil::logwatch::Quote(in);
    (void)text;
    return 0;
  }
  auto text = r.value.ToString() + vigil::logwatch::Quote(r.value.Message);
  (void)text;
  return 0;
}
