/*
 * Selects the process's COM runtime and wraps its calls in raising helpers. ComRuntime returns the
 * installed runtime, or else a NoServerRuntime built on first use, whose methods clear their
 * output and return a fixed failure code. ProgIDToClassID and the Create helpers turn failed codes
 * into ComError. RegisterClipboardFormat hands out format ids from one shared table.
 */
#include "opcda/com/runtime.h"

#include <atomic>
#include <map>
#include <mutex>

namespace tamrel::com {

HRESULT NoServerRuntime::CLSIDFromProgID(const std::string&, Guid& clsid) {
  clsid = Guid{};
  return CO_E_CLASSSTRING;
}

HRESULT NoServerRuntime::CreateInstance(const Guid&, std::shared_ptr<IOPCServer>& server) {
  server.reset();
  return REGDB_E_CLASSNOTREG;
}

HRESULT NoServerRuntime::CreateRemoteInstance(const std::string&, const Guid&, std::shared_ptr<IOPCServer>& server) {
  server.reset();
  return RPC_S_SERVER_UNAVAILABLE;
}

HRESULT NoServerRuntime::CreateServerList(const std::string&, std::shared_ptr<IOPCServerList>& list) {
  list.reset();
  return RPC_S_SERVER_UNAVAILABLE;
}

namespace {

std::atomic<IComRuntime*> g_runtime{nullptr};

NoServerRuntime& Production() {
  static NoServerRuntime r;
  return r;
}

}  // namespace

IComRuntime& ComRuntime() {
  // The acquire load pairs with the release store in SetComRuntime, so a reader on another thread
  // sees the installed runtime fully constructed.
  IComRuntime* r = g_runtime.load(std::memory_order_acquire);
  return r ? *r : Production();
}

void SetComRuntime(IComRuntime* runtime) { g_runtime.store(runtime, std::memory_order_release); }

Guid ProgIDToClassID(IComRuntime& rt, const std::string& progid) {
  Guid g;
  OleCheck(rt.CLSIDFromProgID(progid, g));
  return g;
}

std::shared_ptr<IOPCServer> CreateComObject(IComRuntime& rt, const Guid& clsid) {
  std::shared_ptr<IOPCServer> s;
  OleCheck(rt.CreateInstance(clsid, s));
  // A success code with no object still raises, so callers never receive a null server.
  if (!s) throw ComError(E_NOINTERFACE);
  return s;
}

std::shared_ptr<IOPCServer> CreateRemoteComObject(IComRuntime& rt, const std::string& computer, const Guid& clsid) {
  std::shared_ptr<IOPCServer> s;
  OleCheck(rt.CreateRemoteInstance(computer, clsid, s));
  if (!s) throw ComError(E_NOINTERFACE);
  return s;
}

uint16_t RegisterClipboardFormat(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, uint16_t> formats;
  std::lock_guard<std::mutex> g(mu);
  auto it = formats.find(name);
  if (it != formats.end()) return it->second;
  // Ids follow first-registration order from 0xC000: "A" then "B" get 0xC000 and 0xC001, and "A"
  // again finds 0xC000.
  const uint16_t id = static_cast<uint16_t>(0xC000 + formats.size());
  formats.emplace(name, id);
  return id;
}

}  // namespace tamrel::com
