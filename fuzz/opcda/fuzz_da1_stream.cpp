// Arbitrary bytes as an OPC DA 1.0 data stream, stored into a few OPC DA tags the way the
// stream sink stores them. The first byte picks the format (bit 0: with time stamps); the rest
// is the medium's memory. Nothing may be read outside it, and every item that is passed on
// must carry its header's fields and a value read inside the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/tag.h"
#include "opcda/da1_stream.h"
#include "opcda/opc_sinks.h"
#include "opcda/opc_tables.h"
#include "opcda/opc_value_text.h"

namespace {

// Four OPC DA tags on items 1..4, built once.
const tamrel::OpcTables& Tables() {
  static const tamrel::OpcTables* t = [] {
    tamrel::CoreContext& c = tamrel::Core();
    c.Reset();
    for (int n = 1; n <= 4; ++n) {
      tamrel::Tx2& tag = c.Tx_arr[n];
      tag.perem = "t" + std::to_string(n);
      tag.slot = tamrel::kSlotOpcDa;
      tag.AppName = "Srv";
      tag.TopicName = "i" + std::to_string(n);
    }
    c.EndLoad(4);
    return new tamrel::OpcTables(tamrel::BuildOpcTables(c, tamrel::TProjectConfig{}, 500));
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool with_time = data[0] & 1;
  // An exact copy: any read past the memory is a read past this allocation.
  const std::vector<uint8_t> mem(data + 1, data + size);
  const uint8_t* p = mem.empty() ? nullptr : mem.data();
  tamrel::Da1GroupHeader h;
  if (tamrel::ReadDa1GroupHeader(p, mem.size(), with_time, h)) {
    if (h.dwSize > mem.size()) __builtin_trap();
    size_t items = 0;
    tamrel::ForEachDa1Item(p, with_time, h, [&](const tamrel::Da1Item& it) {
      ++items;
      if (it.value_ok && it.dwValueOffset + tamrel::kDa1VariantSize > h.dwSize) __builtin_trap();
      std::string text;
      if (it.value_ok) tamrel::Da1ValueText(it.value, text);
    });
    if (items != h.dwItemCount) __builtin_trap();
  }
  tamrel::StoreDa1Stream(Tables(), p, mem.size(), with_time);
  return 0;
}
