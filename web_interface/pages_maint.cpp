// The maintenance actions: taking and releasing the lock of a named tag, releasing every
// held tag lock, the plug-in hang test and the exception test of the logging. They answer
// no page. A lock taken here is released by another request, by the value entry's stale-lock
// rule or by the once-a-minute lock check, each from its own thread.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/log.h"
#include "core/status_views.h"
#include "core/tag.h"
#include "web_interface/pages.h"

namespace tamrel {

namespace {

// The tag the query names (through the name lookup), nullptr when there is none.
Tx2* NamedTag(const std::string& query) {
  TFind_Val f;
  FindRequestName(query, f);
  if (!Core().ValidTag(f.Nomer_Perem)) return nullptr;
  return &Core().Tx_arr[f.Nomer_Perem];
}

void Release(Tx2& t) {
  t.StampSectionTx();
  t.ForceReleaseSectionTx();
}

}  // namespace

void WebPageCritSect(const std::string& document, const std::string& query, const TLockTakeWait& wait) {
  (void)document;
  Tx2* t = NamedTag(query);
  if (!t) return;
  // Waits while another holder has the lock, in short slices, so that the server's stop or
  // a client that has gone ends the wait; at most wait.max_ms in all.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.max_ms);
  for (;;) {
    const auto slice = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    // The lock belongs to this request, not to the connection's thread: a later connection
    // may run on a thread with the same id and must wait all the same.
    if (t->section_tx.EnterForRequestUntil(slice)) break;
    if (std::chrono::steady_clock::now() >= end) return;
    if (wait.stopping && wait.stopping->load(std::memory_order_relaxed)) return;
    if (wait.client_gone && wait.client_gone()) return;
  }
  t->StampSectionTx();
  t->section_tx_is_entered.store(true, std::memory_order_relaxed);
}

void WebPageSbrosSect(const std::string& document, const std::string& query) {
  (void)document;
  Tx2* t = NamedTag(query);
  if (t && t->section_tx_is_entered.load(std::memory_order_relaxed)) Release(*t);
}

void WebPageSbrosSectAll() {
  CoreContext& c = Core();
  const int kol = c.Kol_tx.load();
  for (int n = 1; n <= kol; ++n) {
    Tx2& t = c.Tx_arr[n];
    if (t.section_tx_is_entered.load(std::memory_order_relaxed)) Release(t);
  }
}

void WebPageZavisPlugin() { StatusViews().plugins->SetHangTest(); }

void WebPageExcept() {
  try {
    throw std::runtime_error("except.php");
  } catch (const std::exception& e) {
    Write_log(std::string("test exception  ") + e.what(), "log_service.txt");
  }
}

}  // namespace tamrel
