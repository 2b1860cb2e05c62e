// The COM runtime the OPC DA client asks for its servers: the class id of a ProgID, the server
// object created on this computer or on another one, and the server browser of a computer.
//
// The process's runtime is the production one unless a test installs its own (SetComRuntime):
// on Linux there is no COM registry and no DCOM, so the production runtime finds no server. A
// ProgID does not resolve ("Invalid class string"), a class id is not registered, and another
// computer does not answer ("The RPC server is unavailable"): a project with OPC DA tags then
// logs and probes as for an unreachable server.
#pragma once
#include <memory>
#include <string>

#include "opcda/com/guid.h"
#include "opcda/com/hresult.h"
#include "opcda/com/opc_interfaces.h"

namespace tamrel::com {

class IComRuntime {
 public:
  virtual ~IComRuntime() = default;
  // CLSIDFromProgID on this computer.
  virtual HRESULT CLSIDFromProgID(const std::string& progid, Guid& clsid) = 0;
  // CoCreateInstance on this computer, asking the object for IOPCServer.
  virtual HRESULT CreateInstance(const Guid& clsid, std::shared_ptr<IOPCServer>& server) = 0;
  // CoCreateInstanceEx on `computer`, asking the object for IOPCServer.
  virtual HRESULT CreateRemoteInstance(const std::string& computer, const Guid& clsid,
                                       std::shared_ptr<IOPCServer>& server) = 0;
  // The OPC Common server browser of `computer`.
  virtual HRESULT CreateServerList(const std::string& computer, std::shared_ptr<IOPCServerList>& list) = 0;
};

// The runtime of this platform: no server anywhere.
class NoServerRuntime final : public IComRuntime {
 public:
  HRESULT CLSIDFromProgID(const std::string& progid, Guid& clsid) override;
  HRESULT CreateInstance(const Guid& clsid, std::shared_ptr<IOPCServer>& server) override;
  HRESULT CreateRemoteInstance(const std::string& computer, const Guid& clsid,
                               std::shared_ptr<IOPCServer>& server) override;
  HRESULT CreateServerList(const std::string& computer, std::shared_ptr<IOPCServerList>& list) override;
};

// The process's runtime.
IComRuntime& ComRuntime();
// Test hook: installs a runtime (nullptr: the production one again). It must outlive its use.
void SetComRuntime(IComRuntime* runtime);

class ScopedComRuntime {
 public:
  explicit ScopedComRuntime(IComRuntime& r) { SetComRuntime(&r); }
  ~ScopedComRuntime() { SetComRuntime(nullptr); }
  ScopedComRuntime(const ScopedComRuntime&) = delete;
  ScopedComRuntime& operator=(const ScopedComRuntime&) = delete;
};

// Raising forms of the calls (a failed code raises ComError with the code's message).
Guid ProgIDToClassID(IComRuntime& rt, const std::string& progid);
std::shared_ptr<IOPCServer> CreateComObject(IComRuntime& rt, const Guid& clsid);
std::shared_ptr<IOPCServer> CreateRemoteComObject(IComRuntime& rt, const std::string& computer, const Guid& clsid);

}  // namespace tamrel::com
