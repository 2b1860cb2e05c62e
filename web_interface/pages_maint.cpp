// The maintenance actions: taking and releasing the lock of a named tag, releasing every
// held tag lock, the plug-in hang test and the exception test of the logging. They answer
// no page. A lock taken here is released by another request, by the value entry's stale-lock
// rule or by the once-a-minute lock check, each from its own thread.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/find_val.h"
#include "core/log.h"
#include "core/status_views.h"
#include "core/tag.h"
#include "web_interface/pages.h"

namespace tamrel {

namespace {

// The tag the query names (through the name lookup), nullptr when there is none.
Tx2* NamedTag(const std::string& query) {
  TFind_Val f;
  Find_Val(query, f);
  if (!Core().ValidTag(f.Nomer_Perem)) return nullptr;
  return &Core().Tx_arr[f.Nomer_Perem];
}

void Release(Tx2& t) {
  t.section_tx.ForceRelease();
  t.StampSectionTx();
  t.section_tx_is_entered.store(false, std::memory_order_relaxed);
}

}  // namespace

void WebPageCritSect(const std::string& document, const std::string& query,
                     const std::atomic<bool>& stopping) {
  (void)document;
  Tx2* t = NamedTag(query);
  if (!t) return;
  // Waits while another holder has the lock; the web server's stop ends the wait.
  while (!t->section_tx.TryEnter()) {
    if (stopping.load(std::memory_order_relaxed)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
