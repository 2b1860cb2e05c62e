/*
 * Turns server callbacks into value-entry writes. OnDataChange and OnReadComplete pass parallel
 * handle, value and quality arrays to StoreDa2Values; the advise sink passes a locked
 * global-memory stream in one of the two registered formats to StoreDa1Stream. Each callback takes
 * the hub's current tables once, at its start, and each handle is looked up as an item number.
 * Every value then reaches the value entry through Store.
 */
#include "opcda/opc_sinks.h"

#include "core/datetime.h"
#include "core/value_path.h"
#include "core/value_texts.h"
#include "opcda/da1_stream.h"
#include "opcda/opc_value_text.h"

namespace tamrel {

namespace {

// The item of a client handle, nullptr outside 1..Kol_OPC_items.
const OPCtype* ItemOfHandle(const OpcTables& t, uint32_t handle) {
  // Handles are 1-based like the item table, so 0 and anything past the count give nullptr; with 5
  // items, handle 6 is skipped.
  if (handle < 1 || handle > static_cast<uint32_t>(t.Kol_OPC_items())) return nullptr;
  return &t.items[handle];
}

// One value into the value entry. No exception leaves a server's thread: a failing fan-out
// ends this value only.
void Store(const OPCtype& item, bool good, const std::string& text, TDateTime now) {
  try {
    if (good)
      Set_val_from_source(item.NamePerem, item.NoPerem, text, NumberOr(text, 0.0), false, 192, now, now);
    else
      Set_val_from_source(item.NamePerem, item.NoPerem, "??", 0, false, 0, now, now);
  } catch (...) {
  }
}

}  // namespace

void StoreDa2Values(const OpcTables& t, uint32_t count, const uint32_t* handles, const com::Variant* values,
                    const uint16_t* qualities) {
  // One missing array drops the whole callback, and `count` is taken as the length of all three.
  if (!handles || !values || !qualities) return;
  const TDateTime now = Now();
  // One buffer serves every item, so Da2ValueText overwrites it each time.
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    const OPCtype* item = ItemOfHandle(t, handles[i]);
    if (!item) continue;
    // A value without a text form is stored as a bad one.
    const bool good = IsGoodOpcQuality(qualities[i]) && Da2ValueText(values[i], text);
    Store(*item, good, text, now);
  }
}

void StoreDa1Stream(const OpcTables& t, const uint8_t* data, size_t size, bool with_time) {
  Da1GroupHeader h;
  // An unreadable header or a failing group status drops every item of the stream.
  if (!ReadDa1GroupHeader(data, size, with_time, h) || com::Failed(h.hrStatus)) return;
  const TDateTime now = Now();
  std::string text;
  ForEachDa1Item(data, with_time, h, [&](const Da1Item& it) {
    const OPCtype* item = ItemOfHandle(t, it.hClient);
    if (!item) return;
    if (!IsGoodOpcQuality(it.wQuality)) {
      // `text` may still hold the previous item's text here, but Store ignores it when `good` is
      // false.
      Store(*item, false, text, now);
      return;
    }
    // A good value that does not lie inside the stream is not stored.
    if (!it.value_ok) return;
    const bool good = Da1ValueText(it.value, text);
    Store(*item, good, text, now);
  });
}

com::HRESULT TOPCDataCallback::OnDataChange(uint32_t, uint32_t, com::HRESULT, com::HRESULT, uint32_t dwCount,
                                            const uint32_t* phClientItems, const com::Variant* pvValues,
                                            const uint16_t* pwQualities, const com::FILETIME*,
                                            const com::HRESULT*) {
  // Once the hub is gone nothing is stored. `t` keeps the tables alive even if a rebuild publishes
  // new ones mid-call.
  if (auto hub = hub_.lock()) {
    if (auto t = hub->Current()) StoreDa2Values(*t, dwCount, phClientItems, pvValues, pwQualities);
  }
  return com::S_OK;
}

com::HRESULT TOPCDataCallback::OnReadComplete(uint32_t dwTransid, uint32_t hGroup, com::HRESULT hrMasterquality,
                                              com::HRESULT hrMastererror, uint32_t dwCount,
                                              const uint32_t* phClientItems, const com::Variant* pvValues,
                                              const uint16_t* pwQualities, const com::FILETIME* pftTimeStamps,
                                              const com::HRESULT* pErrors) {
  // A read completion's values are stored exactly as a data change's.
  return OnDataChange(dwTransid, hGroup, hrMasterquality, hrMastererror, dwCount, phClientItems, pvValues,
                      pwQualities, pftTimeStamps, pErrors);
}

// Write completions carry nothing to store and are acknowledged.
com::HRESULT TOPCDataCallback::OnWriteComplete(uint32_t, uint32_t, com::HRESULT, uint32_t, const uint32_t*,
                                               const com::HRESULT*) {
  return com::S_OK;
}

com::HRESULT TOPCDataCallback::OnCancelComplete(uint32_t, uint32_t) { return com::S_OK; }

uint16_t OpcStreamFormatData() {
  // A function-local static registers the format name on the first call only; C++ makes that
  // initialisation thread-safe.
  static const uint16_t f = com::RegisterClipboardFormat("OPCSTMFORMATDATA");
  return f;
}

uint16_t OpcStreamFormatDataTime() {
  static const uint16_t f = com::RegisterClipboardFormat("OPCSTMFORMATDATATIME");
  return f;
}

void TOPCAdviseSink::OnDataChange(const com::FORMATETC& format, const com::STGMEDIUM& medium) {
  const bool with_time = format.cfFormat == OpcStreamFormatDataTime();
  // A stream in any other clipboard format is ignored.
  if (!with_time && format.cfFormat != OpcStreamFormatData()) return;
  auto hub = hub_.lock();
  if (!hub) return;
  auto t = hub->Current();
  if (!t) return;
  const uint8_t* data = com::GlobalLock(medium.hGlobal);
  // A medium that cannot be locked is skipped and needs no unlock.
  if (!data) return;
  StoreDa1Stream(*t, data, com::GlobalSize(medium.hGlobal), with_time);
  com::GlobalUnlock(medium.hGlobal);
}

}  // namespace tamrel
