// Polling lines: the devices of "Modbus.cfg" that share one serial port, one TCP address and
// port, or one listening port for devices that connect to the gateway, polled one after
// another by one thread; and the transparent channels linked to a line by its name.
#pragma once
#include <string>
#include <vector>

#include "modbus/mb_cfg.h"

namespace tamrel {

// One line as the polling start sets it up for its thread.
struct TPollLineConf {
  int Number_of_Thread = 0;  // from 1, in creation order
  // The line key: the first device's IP_adress when its RTU_TCP is not 0, else its Port.
  std::string Port;
  // The line's name in the logs and for the transparent channels: Port, with ":" + PortTCP
  // on a TCP line; "tcpclient:" + the listening port on a line of devices that connect to
  // the gateway (named so before its thread starts, so a channel can be linked to it).
  std::string Port_Name;
  int RTU_TCP_Thread = 0;  // the RTU_TCP of the device added last
  std::string Host_Thread;
  int Port_Thread = 0;  // TCP port of the peer, or the listening port
  bool RTU_TCP_tcp_cl_mode = false;
  std::vector<int> Devices;  // device numbers (NomerPC) in file order
  int Nomer_List_Of_Sootv_prozr = 0;  // the line's transparent channel, 0 when none
  int Timeout_Prozr = 0;              // that channel's TimeOut, milliseconds

  bool operator==(const TPollLineConf&) const = default;
};

// Groups the devices in file order: a device joins the last line created before it that it
// matches (a device that connects to the gateway: a line of such devices on its PortTCP;
// another: a line with its Port when its RTU_TCP is 0, with its IP_adress and PortTCP when
// its RTU_TCP is 1 or 2); a device without one starts a new line.
std::vector<TPollLineConf> GroupPollingLines(const TModbusCfg& cfg);

// Links channel n to every line named as the channel; returns the RTU_TCP_Thread of the last
// line linked (the channel's RTU_TCP), or -1 when no line has that name.
int LinkChannelToLines(std::vector<TPollLineConf>& lines, int n, const TList_Of_Sootv& ch);

}  // namespace tamrel
