// ModbusCfgBuilder: writes a device-polling file "Modbus.cfg" from structured values
// (windows-1251, CR LF), block after block in the order the reader reads them, and remembers
// where each block and each count line lies, so a test can cut the file or spoil a line at a
// chosen place.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "modbus/mb_cfg.h"

namespace tamrel::test {

class ModbusCfgBuilder {
 public:
  // The values; ports as written in the file; the Kol_* counts are what is written.
  TModbusCfg cfg;
  // When set, written after a blank behind every number (the reader ignores it).
  std::string comment;

  // The file as UTF-8 lines (remembers the marks).
  std::vector<std::string> Lines();
  // The file's bytes: windows-1251, CR LF after every line.
  std::string Build();
  void WriteTo(const std::string& path);

  // 0-based line of a mark in the last Lines()/Build(), -1 when not written: "block N"
  // (1..14), "devices", "dev D timeout", "dev D groups", "dev D group G tags", "channels".
  int LineOf(const std::string& mark) const;

  // The tables as the reader leaves them: ports mapped, channel time-outs raised.
  TModbusCfg Expected() const;

 private:
  std::map<std::string, int> marks_;
};

// A device with one register group of each kind and tags in every group.
TModBus_dev SampleDevice(const std::string& name, const std::string& port);

// The demo project's "Modbus.cfg": one device, the gateway's own Modbus TCP slave on
// 127.0.0.1:1502 (unit 1), polled for holding register 113 (P_set) and discrete input 10
// (Pump_run) into the tags P_set_poll and Pump_run_poll, its link alarm in Poll_alarm.
ModbusCfgBuilder DemoModbusCfg();

// A register tag of a group.
TTAG_REG RegisterTag(const std::string& name, int reg, int type4 = 0, int order = 0, double mul = 1,
                     double add = 0);
// A register group named "g" with those tags.
TREG_MB RegisterGroup(int type, int first, int count, std::vector<TTAG_REG> tags = {});

}  // namespace tamrel::test
