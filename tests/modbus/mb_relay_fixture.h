// Shared pieces of the relay tests: a master line straight to the relay simulator (RTU frames
// in and out, carried by libmodbus's TCP client), and the polling thread's exchange log read
// back line by line.
#pragma once
#include <string>
#include <vector>

#include "core/codepage.h"
#include "modbus/mb_cfg.h"
#include "modbus/mb_frame.h"
#include "modbus/mb_master.h"
#include "platform/stop_signal.h"
#include "tests/support/relay_sim.h"
#include "tests/support/tempdir.h"

namespace tamrel::test {

class SimLine final : public IMbMasterLine {
 public:
  SimLine(int port, const platform::StopSignal& stop) : client_(port), stop_(stop) {}
  bool OpenLine() override { return true; }
  // As the polling transport: a request still goes out once the stop is asked for, its
  // answer is no longer taken.
  std::string ExchangeBuff(const std::string& frame) override {
    if (frame.size() < 4) return {};
    std::string a = client_.Exchange(std::string_view(frame).substr(0, frame.size() - 2));
    if (a.empty() || stop_.requested()) return {};
    return a + ModbusCRC16(a);
  }
  std::string ExchangeStr(const std::string& frame) override { return ExchangeBuff(frame); }
  bool SerialLine() const override { return false; }
  bool ChecksSlaveAddress() const override { return true; }
  bool Terminated() const override { return stop_.requested(); }

 private:
  RawModbusTcpClient client_;
  const platform::StopSignal& stop_;
};

// A relay of that type on a Modbus TCP line at 127.0.0.1, polled for one holding register.
inline TModBus_dev RelayDevice(const std::string& name, int slave, int type) {
  TModBus_dev d;
  d.Name = name;
  d.AdressOfUstr = slave;
  d.Type_device = type;
  d.RTU_TCP = kLineTcp;
  d.IP_adress = "127.0.0.1";
  d.Timeout_Vosstan_Svyaz = 5;
  TREG_MB g;
  g.Name = "g";
  g.Type_OF_REG = 4;
  g.NachReg_Xxxx = 1;
  g.DlinaZaprosa_Xxxx = 1;
  d.Group_of_REG.push_back(g);
  d.Takt_Oprosa.push_back(1);
  d.Kol_Groups_REG_MB = 1;
  return d;
}

// The lines of "Thread<n>.txt" without their time ("hh:nn:ss" before the message).
inline std::vector<std::string> ThreadLogLines(const TempProgramDir& dir, int thread = 1) {
  const std::string text = Cp1251ToUtf8(dir.Read("Thread" + std::to_string(thread) + ".txt"));
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    if (line.size() >= 8 && line[2] == ':' && line[5] == ':') line.erase(0, 8);
    out.push_back(line);
  }
  return out;
}

inline int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l == text;
  return n;
}

}  // namespace tamrel::test
