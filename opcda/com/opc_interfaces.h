// The OPC DA custom interfaces as the client calls them, one C++ interface per COM interface
// and one method per call, with the arguments the OPC DA 1.0/2.0 standard gives them and an
// HRESULT result. Objects are shared: a std::shared_ptr stands for an interface reference.
//
// A group is one object with several interfaces: AddGroup hands out its IOPCItemMgt, and the
// QueryInterface overloads of IOPCItemMgt give its IOPCSyncIO, its connection-point container
// (for the DA 2.0 callback) and its data object (for DA 1.0 streams).
//
// Callbacks (IOPCDataCallback, IAdviseSink) are called on the server's threads, concurrently
// with each other and with the client's own calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opcda/com/guid.h"
#include "opcda/com/hresult.h"
#include "opcda/com/variant.h"

namespace tamrel::com {

using FILETIME = int64_t;  // 100 ns since 1601-01-01 00:00 UTC

// ---- global memory and data transfer (DA 1.0 streams) ----

// A global memory block (HGLOBAL): its bytes, lockable unless made otherwise.
class GlobalMemory {
 public:
  explicit GlobalMemory(std::vector<uint8_t> bytes, bool lockable = true)
      : bytes_(std::move(bytes)), lockable_(lockable) {}
  // The bytes, nullptr when the block cannot be locked.
  const uint8_t* Lock() const { return lockable_ ? bytes_.data() : nullptr; }
  void Unlock() const {}
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  bool lockable_;
};
using HGLOBAL = std::shared_ptr<const GlobalMemory>;

inline const uint8_t* GlobalLock(const HGLOBAL& h) { return h ? h->Lock() : nullptr; }
inline size_t GlobalSize(const HGLOBAL& h) { return h ? h->Size() : 0; }
inline void GlobalUnlock(const HGLOBAL& h) {
  if (h) h->Unlock();
}

inline constexpr uint32_t TYMED_HGLOBAL = 1;
inline constexpr uint32_t DVASPECT_CONTENT = 1;
inline constexpr uint32_t ADVF_PRIMEFIRST = 2;

struct FORMATETC {
  uint16_t cfFormat = 0;
  const void* ptd = nullptr;
  uint32_t dwAspect = DVASPECT_CONTENT;
  int32_t lindex = -1;
  uint32_t tymed = TYMED_HGLOBAL;
};

struct STGMEDIUM {
  uint32_t tymed = TYMED_HGLOBAL;
  HGLOBAL hGlobal;
};

// The id of a registered clipboard format (0xC000 and up); the same name always gives the
// same id.
uint16_t RegisterClipboardFormat(const std::string& name);

// ---- sinks ----

class IOPCDataCallback {
 public:
  virtual ~IOPCDataCallback() = default;
  virtual HRESULT OnDataChange(uint32_t dwTransid, uint32_t hGroup, HRESULT hrMasterquality,
                               HRESULT hrMastererror, uint32_t dwCount, const uint32_t* phClientItems,
                               const Variant* pvValues, const uint16_t* pwQualities,
                               const FILETIME* pftTimeStamps, const HRESULT* pErrors) = 0;
  virtual HRESULT OnReadComplete(uint32_t dwTransid, uint32_t hGroup, HRESULT hrMasterquality,
                                 HRESULT hrMastererror, uint32_t dwCount, const uint32_t* phClientItems,
                                 const Variant* pvValues, const uint16_t* pwQualities,
                                 const FILETIME* pftTimeStamps, const HRESULT* pErrors) = 0;
  virtual HRESULT OnWriteComplete(uint32_t dwTransid, uint32_t hGroup, HRESULT hrMastererr, uint32_t dwCount,
                                  const uint32_t* pClienthandles, const HRESULT* pErrors) = 0;
  virtual HRESULT OnCancelComplete(uint32_t dwTransid, uint32_t hGroup) = 0;
};

class IAdviseSink {
 public:
  virtual ~IAdviseSink() = default;
  virtual void OnDataChange(const FORMATETC& format, const STGMEDIUM& medium) = 0;
  virtual void OnViewChange(uint32_t dwAspect, int32_t lindex) = 0;
  virtual void OnRename() = 0;
  virtual void OnSave() = 0;
  virtual void OnClose() = 0;
};

// ---- connection points ----

class IConnectionPoint {
 public:
  virtual ~IConnectionPoint() = default;
  virtual HRESULT Advise(std::shared_ptr<IOPCDataCallback> sink, uint32_t& cookie) = 0;
  virtual HRESULT Unadvise(uint32_t cookie) = 0;
};

class IConnectionPointContainer {
 public:
  virtual ~IConnectionPointContainer() = default;
  virtual HRESULT FindConnectionPoint(const Guid& riid, std::shared_ptr<IConnectionPoint>& cp) = 0;
};

class IDataObject {
 public:
  virtual ~IDataObject() = default;
  virtual HRESULT DAdvise(const FORMATETC& format, uint32_t advf, std::shared_ptr<IAdviseSink> sink,
                          uint32_t& connection) = 0;
  virtual HRESULT DUnadvise(uint32_t connection) = 0;
};

// ---- groups and items ----

enum OPCDATASOURCE : uint32_t { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };

struct OPCITEMSTATE {
  uint32_t hClient = 0;
  FILETIME ftTimeStamp = 0;
  uint16_t wQuality = 0;
  Variant vDataValue;
};

struct OPCITEMDEF {
  std::string szAccessPath;
  std::string szItemID;
  bool bActive = true;
  uint32_t hClient = 0;
  std::vector<uint8_t> pBlob;
  uint16_t vtRequestedDataType = VT_EMPTY;
};

struct OPCITEMRESULT {
  uint32_t hServer = 0;
  uint16_t vtCanonicalDataType = VT_EMPTY;
  uint32_t dwAccessRights = 0;
  std::vector<uint8_t> pBlob;
};

class IOPCSyncIO {
 public:
  virtual ~IOPCSyncIO() = default;
  virtual HRESULT Read(OPCDATASOURCE dwSource, uint32_t dwCount, const uint32_t* phServer,
                       std::vector<OPCITEMSTATE>& ppItemValues, std::vector<HRESULT>& ppErrors) = 0;
  virtual HRESULT Write(uint32_t dwCount, const uint32_t* phServer, const Variant* pItemValues,
                        std::vector<HRESULT>& ppErrors) = 0;
};

class IOPCItemMgt {
 public:
  virtual ~IOPCItemMgt() = default;
  virtual HRESULT AddItems(uint32_t dwCount, const OPCITEMDEF* pItemArray, std::vector<OPCITEMRESULT>& ppAddResults,
                           std::vector<HRESULT>& ppErrors) = 0;
  // The group's other interfaces; E_NOINTERFACE when it has none of that kind.
  virtual HRESULT QueryInterface(std::shared_ptr<IOPCSyncIO>& out) = 0;
  virtual HRESULT QueryInterface(std::shared_ptr<IConnectionPointContainer>& out) = 0;
  virtual HRESULT QueryInterface(std::shared_ptr<IDataObject>& out) = 0;
};

class IOPCServer {
 public:
  virtual ~IOPCServer() = default;
  virtual HRESULT AddGroup(const std::string& szName, bool bActive, uint32_t dwRequestedUpdateRate,
                           uint32_t hClientGroup, const int32_t* pTimeBias, const float* pPercentDeadband,
                           uint32_t dwLCID, uint32_t& phServerGroup, uint32_t& pRevisedUpdateRate,
                           std::shared_ptr<IOPCItemMgt>& ppUnk) = 0;
  virtual HRESULT RemoveGroup(uint32_t hServerGroup, bool bForce) = 0;
};

// ---- the OPC Common server browser ----

class IOPCServerList {
 public:
  virtual ~IOPCServerList() = default;
  // The class ids of the servers that implement any of the categories in `implemented`.
  virtual HRESULT EnumClassesOfCategories(const std::vector<Guid>& implemented, const std::vector<Guid>& required,
                                          std::vector<Guid>& clsids) = 0;
  virtual HRESULT GetClassDetails(const Guid& clsid, std::string& progid, std::string& user_type) = 0;
};

}  // namespace tamrel::com
