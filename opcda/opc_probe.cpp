/*
 * Finds and probes OPC DA servers: BrowseOpcServers lists a computer's DA 1.0, 2.0 and 3.0
 * servers, FindListedOpcServer picks one by ProgID, and TOPC_Connect_Thread tries on its own
 * thread to create a lost server and add a group, calling its callback only on success.
 */
#include "opcda/opc_probe.h"

#include <sys/resource.h>
#include <unistd.h>

#include "core/log.h"
#include "core/tag.h"

namespace tamrel {

namespace {

constexpr const char* kProbeLog = "OPC_Connect_Thread.txt";

void ProbeLog(const char* text) {
  if (Core().SaveLogFlag.load(std::memory_order_relaxed)) Write_log(text, kProbeLog);
}

}  // namespace

// Creation and enumeration failures throw through OleCheck; a class whose details cannot be read
// is left out, and index keeps its enumeration position, so numbers may skip.
std::vector<TListedOpcServer> BrowseOpcServers(com::IComRuntime& rt, const std::string& computer) {
  std::shared_ptr<com::IOPCServerList> list;
  com::OleCheck(rt.CreateServerList(computer, list));
  if (!list) throw com::ComError(com::E_NOINTERFACE);
  std::vector<com::Guid> clsids;
  com::OleCheck(list->EnumClassesOfCategories(
      {com::CATID_OPCDAServer20, com::CATID_OPCDAServer30, com::CATID_OPCDAServer10}, {}, clsids));
  std::vector<TListedOpcServer> out;
  for (size_t i = 0; i < clsids.size(); ++i) {
    std::string progid, user_type;
    if (com::Failed(list->GetClassDetails(clsids[i], progid, user_type))) continue;
    out.push_back({i, clsids[i], std::move(progid), com::GuidToString(clsids[i])});
  }
  return out;
}

// Scans the whole list, so with a duplicated ProgID the last entry's class id wins; clsid is
// untouched when nothing matches.
bool FindListedOpcServer(const std::vector<TListedOpcServer>& list, const std::string& progid, com::Guid& clsid) {
  bool found = false;
  for (const TListedOpcServer& e : list)
    if (e.progid == progid) {
      clsid = e.clsid;
      found = true;
    }
  return found;
}

TOPC_Connect_Thread::TOPC_Connect_Thread(com::IComRuntime& rt, TLostOpcServer lost, std::function<void()> obtained)
    : rt_(rt), lost_(std::move(lost)), obtained_(std::move(obtained)) {}

TOPC_Connect_Thread::~TOPC_Connect_Thread() { Join(); }

void TOPC_Connect_Thread::Start() {
  // The thread uses this object's members; the destructor joins before they go.
  th_ = std::thread([this] { Execute(); });
}

void TOPC_Connect_Thread::Join() {
  if (th_.joinable()) th_.join();
}

bool TOPC_Connect_Thread::Probe(com::IComRuntime& rt, const TLostOpcServer& lost) {
  try {
    std::shared_ptr<com::IOPCServer> server;
    if (lost.computer.empty()) {
      server = com::CreateComObject(rt, com::ProgIDToClassID(rt, lost.server));
    } else if (!lost.server.empty() && lost.server[0] == '{') {
      server = com::CreateRemoteComObject(rt, lost.computer, com::StringToGuid(lost.server));
    } else {
      com::Guid clsid = lost.guid;
      // A null stored GUID falls back to browsing; a non-null one is used as is.
      if (clsid.IsNull() && !FindListedOpcServer(BrowseOpcServers(rt, lost.computer), lost.server, clsid)) return false;
      server = com::CreateRemoteComObject(rt, lost.computer, clsid);
    }
    if (!server) return false;
    // The group the build would add; the probe's own is removed at once. The objects are
    // only a sign of life and are released here.
    const float deadband = 0.0f;
    uint32_t handle = 0, revised = 0;
    std::shared_ptr<com::IOPCItemMgt> group;
    const com::HRESULT hr = server->AddGroup(kOpcGroupName, true, static_cast<uint32_t>(lost.interval), 0, nullptr,
                                             &deadband, 0, handle, revised, group);
    if (com::Failed(hr) || !group) return false;
    // The removal's result is not checked; a successful AddGroup alone counts as alive.
    server->RemoveGroup(handle, false);
    return true;
  } catch (...) {
    return false;
  }
}

void TOPC_Connect_Thread::Execute() {
  // A probe runs below the priority of the service thread.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
  try {
    ProbeLog("OPC_Connect_Thread.start");
    if (Probe(rt_, lost_) && obtained_) obtained_();
    ProbeLog("OPC_Connect_Thread.end");
  } catch (...) {
  }
  // Set after the callback has returned, so StartProbe drops a probe only once it has finished
  // reporting.
  done_ = true;
}

}  // namespace tamrel
