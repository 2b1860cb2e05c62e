/*
 * Groups the devices into polling lines and links transparent channels to those lines by name.
 * GroupPollingLines walks devices 1 to Kol_Modbus_devs, skips refused ones, and puts each device
 * into a matching line or into a new one built by NewLine from that device.
 */
#include "modbus/mb_poll_lines.h"

namespace tamrel {

namespace {

bool Matches(const TPollLineConf& line, const TModBus_dev& d) {
  // On an RTU line, Port is the serial port; on a TCP line the line's Port holds the IP address,
  // which is why IP_adress is compared with it.
  if (d.tcp_client_mode_c) return line.RTU_TCP_tcp_cl_mode && line.Port_Thread == d.PortTCP;
  if (d.RTU_TCP == kLineRtu) return line.Port == d.Port;
  if (d.RTU_TCP == kLineTcp || d.RTU_TCP == kLineRtuOverTcp)
    return line.Port == d.IP_adress && line.Port_Thread == d.PortTCP;
  return false;
}

TPollLineConf NewLine(int number, const TModBus_dev& d) {
  TPollLineConf l;
  l.Number_of_Thread = number;
  l.Port = d.RTU_TCP != kLineRtu ? d.IP_adress : d.Port;
  l.Port_Name = l.Port;
  if (d.RTU_TCP > 0) l.Port_Name += ":" + std::to_string(d.PortTCP);
  l.RTU_TCP_Thread = d.RTU_TCP;
  if (d.RTU_TCP > 0 && !d.IP_adress.empty()) {
    l.Host_Thread = d.IP_adress;
    l.Port_Thread = d.PortTCP;
  }
  if (d.tcp_client_mode_c) {
    l.RTU_TCP_tcp_cl_mode = true;
    l.Port_Thread = d.PortTCP;
    l.Port_Name = "tcpclient:" + std::to_string(d.PortTCP);
  }
  return l;
}

}  // namespace

std::vector<TPollLineConf> GroupPollingLines(const TModbusCfg& cfg) {
  std::vector<TPollLineConf> lines;
  for (int n = 1; n <= cfg.Kol_Modbus_devs; ++n) {
    const TModBus_dev& d = cfg.Modbus_devs_arr[static_cast<size_t>(n)];
    if (d.Refused) continue;
    TPollLineConf* line = nullptr;
    // There is no break, so the last matching line wins.
    for (TPollLineConf& l : lines)
      if (Matches(l, d)) line = &l;
    if (!line) line = &lines.emplace_back(NewLine(static_cast<int>(lines.size()) + 1, d));
    line->Devices.push_back(n);
    // Each added device overwrites the line's RTU_TCP_Thread.
    line->RTU_TCP_Thread = d.RTU_TCP;
  }
  return lines;
}

int LinkChannelToLines(std::vector<TPollLineConf>& lines, int n, const TList_Of_Sootv& ch) {
  int rtu_tcp = -1;
  // Every line with the channel's name is linked, and the return value comes from the last one.
  for (TPollLineConf& l : lines) {
    if (l.Port_Name != ch.Name) continue;
    l.Nomer_List_Of_Sootv_prozr = n;
    l.Timeout_Prozr = ch.TimeOut;
    rtu_tcp = l.RTU_TCP_Thread;
  }
  return rtu_tcp;
}

}  // namespace tamrel
