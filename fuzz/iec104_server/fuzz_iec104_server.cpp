// The IEC 104 server's receive path under arbitrary octets from a master: the cut into
// APDUs, the link procedures, commands, interrogation and the packing that follows, with the
// input split into several reads and the 60 ms and 200 ms steps between them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/progdir.h"
#include "iec104/server_pool.h"

namespace {

using namespace tamrel;

class Carrier : public I104Carrier {
 public:
  bool IsConnected() const override { return connected; }
  bool Write(std::string_view b) override {
    written += b.size();
    return connected;
  }
  void Close() override { connected = false; }
  std::string RemoteAddress() const override { return "127.0.0.9"; }
  int RemotePort() const override { return 1; }
  bool IsReverseLink() const override { return false; }
  bool connected = true;
  size_t written = 0;
};

struct World {
  World() {
    SetDefaultPrmn(prm, 104, "127.0.0.1", 2404, 12, 8, 30, 15, 10, 20);
    for (int i = 0; i < 40; ++i) {
      const SignalType st = i < 30 ? SignalType::stTS : SignalType::stTIT;
      TArmRec* r = arm.AddRec(1, st, "t" + std::to_string(i), kArmRecLoaderFlags);
      r->SetParam(1, "", 1, 100 + i, i % 3 ? 1 : 0, i % 3 ? 5000 + i : 0, nullptr);
      TTagSignal p;
      p.Init(r->FDispName, 1, 100 + i,
             TagCategoryList().GetPtc(st == SignalType::stTS ? TagCategName::tcn_TS : TagCategName::tcn_TIT), i);
      points.AddTag(p)->SetIEC_Type_TS(i % 4);
    }
  }
  TPrmn prm;
  T104ServerSettings settings;
  TArmSignals arm;
  TTagSignalList points;
  std::mutex mu;
};

World* g_world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_iec104_server_XXXXXX";
  if (const char* d = mkdtemp(tmpl)) SetProgramDir(d);
  g_world = new World();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = *g_world;
  TArmClients clients;
  TIecPUServ pool(w.arm.Count(), w.prm, clients, &w.settings);
  pool.Attach(&w.arm, &w.points, &w.mu);
  pool.SetCommandEntry([](const std::string&, const std::string&) {});
  auto c = std::make_shared<Carrier>();
  pool.IEC_104ClientConnect(c, false);
  // A STARTDT first so that I-frames are taken, then the input in pieces whose sizes come
  // from the input itself.
  const uint8_t startdt[] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
  pool.IEC_104ClientRead(c.get(), false, std::string_view(reinterpret_cast<const char*>(startdt), 6));
  size_t pos = 0;
  while (pos < size) {
    const size_t n = std::min<size_t>(size - pos, 1 + data[pos] % 64);
    pool.IEC_104ClientRead(c.get(), false, std::string_view(reinterpret_cast<const char*>(data + pos), n));
    pos += n;
    if (data[pos - 1] & 1) {
      pool.SetNewTsTitMask(static_cast<int>(data[pos - 1]) % w.arm.Count());
      pool.ConnectService();
      pool.SendNewTsTit();
      pool.ExecServerTU();
    }
  }
  pool.ConnectService();
  pool.SendNewTsTit();
  pool.ExecServerTU();
  return 0;
}
