#include "modbus/mb_rtu_slave.h"

#include <strings.h>

#include "core/log.h"
#include "core/tag.h"
#include "modbus/mb_tcp_slave.h"

namespace tamrel {

MbRtuSerialSlave::MbRtuSerialSlave(Settings s, MbProcessEnv env, std::function<bool()> ready)
    : set_(s), env_(std::move(env)), ready_(std::move(ready)) {}

std::vector<std::string> MbRtuSerialSlave::OnBytes(std::string_view bytes, int64_t arrival_us) {
  std::vector<std::string> out;
  if (ready_ && !ready_()) return out;
  const bool log = set_.port == 1 && Save_obmen_MB_slave_flag.load(std::memory_order_relaxed);
  // The line was quiet for longer than a frame may pause since the last octet: what is
  // left of an unfinished frame belongs to no request any more, unless these octets complete
  // it with a good CRC (a receiver, or this port's reader, that stalled in the frame).
  if (silence_.Ends(arrival_us, !framer_.Buffer().empty()) && !framer_.Completes(bytes)) {
    if (log) Write_log(HexDumpStr(framer_.Buffer()) + " - Пауза, неполный кадр отброшен", "mbslave.txt");
    framer_.DropPartial();
  }
  if (log) {
    std::string all = framer_.Buffer();
    all.append(bytes);
    Write_log(HexDumpStr(all) + " - Buff", "mbslave.txt");
  }
  const RtuFramer::FeedResult fed = framer_.Feed(bytes, set_.station_address);
  if (fed.dropped_full > 0)
    Write_log_limited(log_rate_, "mb rtu " + std::to_string(set_.port) + "|full",
                      "ComPortMBSlave" + std::to_string(set_.port) +
                          " Modbus RTU: очередь запросов полна, отброшено запросов: " + std::to_string(fed.dropped_full),
                      "mbslave.txt");
  // The receive event runs on the service thread: the writes of these requests together wait
  // for held tag locks no longer than one write may.
  TagLockWaitScope wait_bound;
  std::string req;
  while (framer_.Pop(req)) {
    std::string reply;
    try {
      reply = ProcessModbusRequest(env_, req);
    } catch (...) {
      continue;
    }
    if (reply.empty()) continue;
    if (log) Write_log(HexDumpStr(reply) + " - Write", "mbslave.txt");
    out.push_back(std::move(reply));
  }
  return out;
}

std::string MbSlaveLineSettings(std::string_view baud, std::string_view parity) {
  static const char* kBauds[] = {"110",   "300",   "600",   "1200",  "2400",   "4800",
                                 "9600",  "14400", "19200", "38400", "56000",  "57600",
                                 "115200", "128000", "256000"};
  std::string b(baud);
  int rate = 9600;  // also "Custom": the component's custom rate defaults to 9600
  for (const char* name : kBauds)
    if (strcasecmp(b.c_str(), name) == 0) rate = std::stoi(name);
  std::string p(parity);
  char par = 'N';
  if (strcasecmp(p.c_str(), "Odd") == 0) par = 'O';
  else if (strcasecmp(p.c_str(), "Even") == 0) par = 'E';
  else if (strcasecmp(p.c_str(), "Mark") == 0) par = 'M';
  else if (strcasecmp(p.c_str(), "Space") == 0) par = 'S';
  return "baud=" + std::to_string(rate) + " parity=" + std::string(1, par) + " data=8 stop=1";
}

}  // namespace tamrel
