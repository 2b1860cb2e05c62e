// The published tables and the two sinks the servers call back.
//
// A build makes a whole new set of tables and publishes it in the hub; a callback or a write
// takes the tables current at its start and keeps them alive for its length, so a rebuild
// never frees what a running callback or write still uses. The sinks hold the hub weakly: a
// sink that a server still calls after the client is gone does nothing.
//
// A callback's client handle is the item number in the current tables (items are numbered
// from the tag table, the same on every build).
#pragma once
#include <memory>
#include <mutex>

#include "opcda/com/opc_interfaces.h"
#include "opcda/opc_tables.h"

namespace tamrel {

class OpcStateHub {
 public:
  std::shared_ptr<OpcTables> Current() const {
    std::lock_guard<std::mutex> g(mu_);
    return cur_;
  }
  void Publish(std::shared_ptr<OpcTables> t) {
    std::shared_ptr<OpcTables> old;
    {
      std::lock_guard<std::mutex> g(mu_);
      old = std::move(cur_);
      cur_ = std::move(t);
    }
    // `old` is released here, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<OpcTables> cur_ = std::make_shared<OpcTables>();
};

// Stores the values of one DA 2.0 callback (OnDataChange, OnReadComplete).
void StoreDa2Values(const OpcTables& t, uint32_t count, const uint32_t* client_handles,
                    const com::Variant* values, const uint16_t* qualities);
// Stores the items of one DA 1.0 stream; `with_time` for "OPCSTMFORMATDATATIME".
void StoreDa1Stream(const OpcTables& t, const uint8_t* data, size_t size, bool with_time);

class TOPCDataCallback final : public com::IOPCDataCallback {
 public:
  explicit TOPCDataCallback(std::weak_ptr<const OpcStateHub> hub) : hub_(std::move(hub)) {}
  com::HRESULT OnDataChange(uint32_t dwTransid, uint32_t hGroup, com::HRESULT hrMasterquality,
                            com::HRESULT hrMastererror, uint32_t dwCount, const uint32_t* phClientItems,
                            const com::Variant* pvValues, const uint16_t* pwQualities,
                            const com::FILETIME* pftTimeStamps, const com::HRESULT* pErrors) override;
  com::HRESULT OnReadComplete(uint32_t dwTransid, uint32_t hGroup, com::HRESULT hrMasterquality,
                              com::HRESULT hrMastererror, uint32_t dwCount, const uint32_t* phClientItems,
                              const com::Variant* pvValues, const uint16_t* pwQualities,
                              const com::FILETIME* pftTimeStamps, const com::HRESULT* pErrors) override;
  com::HRESULT OnWriteComplete(uint32_t dwTransid, uint32_t hGroup, com::HRESULT hrMastererr, uint32_t dwCount,
                               const uint32_t* pClienthandles, const com::HRESULT* pErrors) override;
  com::HRESULT OnCancelComplete(uint32_t dwTransid, uint32_t hGroup) override;

 private:
  std::weak_ptr<const OpcStateHub> hub_;
};

class TOPCAdviseSink final : public com::IAdviseSink {
 public:
  explicit TOPCAdviseSink(std::weak_ptr<const OpcStateHub> hub) : hub_(std::move(hub)) {}
  void OnDataChange(const com::FORMATETC& format, const com::STGMEDIUM& medium) override;
  void OnViewChange(uint32_t, int32_t) override {}
  void OnRename() override {}
  void OnSave() override {}
  void OnClose() override {}

 private:
  std::weak_ptr<const OpcStateHub> hub_;
};

// The two registered stream formats.
uint16_t OpcStreamFormatData();
uint16_t OpcStreamFormatDataTime();

}  // namespace tamrel
