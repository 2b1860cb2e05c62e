// The device-polling configuration "Modbus.cfg": the devices polled as a Modbus master,
// their register groups, the register tags of each group and the transparent TCP channels to
// the polling lines, read once at start into fixed tables.
//
// The file is positional text (windows-1251, CR LF or LF): a number skips blanks and line
// ends before it and the rest of its line after it; a text is a whole line; past the end
// numbers read 0 and texts empty; counts come before their lists. A malformed number ends
// the reading; what was read before stays. Every table is used from index 1, as the
// configuration numbers its devices, groups and tags.
//
// Fields marked "load" are set while reading; "start" ones by the binding and numbering of
// the polling start; "run" ones by the register-to-tag step on the main thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

constexpr int kMaxModbusDevs = 160;
constexpr int kMaxTagsPerGroup = 128;
constexpr int kMaxProzrChannels = 900;
// A transparent channel's time-out is never below this (milliseconds).
constexpr int kMinProzrTimeout = 5000;

// Value types of a register tag.
enum : int32_t {
  kMbUint16 = 0,
  kMbInt16 = 1,
  kMbUint32 = 2,
  kMbInt32 = 3,
  kMbOffset16 = 4,  // "16O": value - 32768
  kMbFloat32 = 5,
};

// One tag of a register group.
struct TTAG_REG {
  std::string Name_Tag;
  std::string Comment_Tag;
  int32_t Nomer_Regist = 0;  // register (or bit) number, from 1, as NachReg_Xxxx
  double Mnogitel = 0;       // 0 is taken as 1 and stored back as 1 when first used (run)
  double Smeshenie = 0;      // added after the multiplier
  double Value = 0;          // last decoded raw value (run)
  int32_t Nomer_bita = 0;    // bit 1..16 of a register for group type 5, from the top; 0 is 1
  int32_t Type_4xxx = 0;     // value type of register groups
  int32_t Rasp_WORDS_r = 0;  // 2: the first register holds the high word
  int32_t Nomer_IN_Values = 0;  // value number (start)
  int32_t Nomer_IN_Tx = 0;      // bound tag of the tag table, 0 when none (start)
  std::string Nomer_Error_r;    // error text of the last decode (run)
  int32_t Invers = 0;           // 2 inverts a coil or discrete input
  std::string Data_for_On;      // command string sent for "on" instead of a register write
  std::string Data_for_Off;
  // Refused at load (logged): never decoded nor bound.
  bool Refused = false;
  // Data_for_On or Data_for_Off cannot be sent (logged at load): commands are refused.
  bool Bad_command_text = false;

  bool operator==(const TTAG_REG&) const = default;
};

// One register group: one Modbus read.
struct TREG_MB {
  std::string Name;
  int32_t NachReg_Xxxx = 0;       // first register, from 1
  int32_t DlinaZaprosa_Xxxx = 0;  // registers or bits read
  // 0 coils (01), 1 discrete inputs (02), 3 input registers (04), 4 holding registers (03),
  // 5 bits inside holding registers (03).
  int32_t Type_OF_REG = 0;
  int32_t Nachal_NOMER_REG = 0;  // first value number (start)
  int32_t Konec_NOMER_REG = 0;   // last value number (start)
  int32_t Type_of4XXX = 0;       // kept, not used: the tags carry their own
  int32_t Rasp_WORDS = 0;        // kept, not used
  std::vector<TTAG_REG> TagS = std::vector<TTAG_REG>(1);  // 1..Kol_TagS (index 0 unused)
  int32_t Kol_TagS = 0;
  // Longer than one read may cover (logged at load): never polled.
  bool Refused = false;

  bool operator==(const TREG_MB&) const = default;
};

// Line kinds.
enum : int32_t { kLineRtu = 0, kLineTcp = 1, kLineRtuOverTcp = 2 };

// One polled device.
struct TModBus_dev {
  std::string Name;
  std::vector<TREG_MB> Group_of_REG = std::vector<TREG_MB>(1);  // 1..Kol_Groups_REG_MB (0 unused)
  std::vector<int32_t> Takt_Oprosa = std::vector<int32_t>(1);   // per group: read on every k-th cycle
  int32_t Kol_Groups_REG_MB = 0;
  // "Com1:" ... "Com9:" read as "\\.\COM1" ... "\\.\COM9"; any other text as written.
  std::string Port;
  int32_t Nomer_dev = 0;  // kept, not used by the polling
  int32_t skorost = 0;    // baud rate
  int32_t Adress = 0;     // kept, not used by the polling
  int32_t KolBit = 0;
  int32_t OneOrTwo = 0;   // stop bits
  std::string EON;        // parity letter
  int32_t AdressOfUstr = 0;  // Modbus slave address
  int32_t NomerPC = 0;       // position in the file (start)
  int32_t Poz_Alarm = 0;     // base value number (start)
  int32_t Poz_Alarm_tx = 0;  // tag showing the device's alarm state (start)
  int32_t ValueREG5_TRUE = 0;
  int32_t ValueREG5_FALSE = 0;
  int32_t RTU_TCP = 0;  // kLineRtu, kLineTcp, kLineRtuOverTcp
  int32_t PortTCP = 0;  // device port, or the listening port in device-as-client mode
  std::string IP_adress;
  int32_t Timeout_Vosstan_Svyaz = 0;  // seconds before a device in alarm is polled again
  bool tcp_client_mode_c = false;     // the device connects to the gateway
  int32_t Type_device = 0;            // 5: relay whose clock the polling sets
  bool Download_oscill = false;
  std::string pwd_bzp;  // relay password
  // Refused at load (logged): no line polls it, its tags bind nothing.
  bool Refused = false;

  bool operator==(const TModBus_dev&) const = default;
};

struct TNomerTelefona {
  std::string NomerTelefona;
  bool operator==(const TNomerTelefona&) const = default;
};

// One transparent channel: a TCP port relayed byte for byte to a polling line. The relay's
// buffers and server belong to the polling start.
struct TList_Of_Sootv {
  std::string Name;     // the polling line's port name
  int32_t TimeOut = 0;  // milliseconds of silence ending an exchange (at least 5000)
  int32_t RTU_TCP = 0;  // line kind, copied from the line at start
  std::string Comment;
  int32_t TCPPort_OUT = 0;  // listening port
  // Refused at load (logged): never opened.
  bool Refused = false;

  bool operator==(const TList_Of_Sootv&) const = default;
};

// The tables of "Modbus.cfg".
struct TModbusCfg {
  std::vector<TModBus_dev> Modbus_devs_arr = std::vector<TModBus_dev>(1);  // 1..Kol_Modbus_devs
  int32_t Kol_Modbus_devs = 0;
  std::vector<TNomerTelefona> Modbus_dev_phones_arr = std::vector<TNomerTelefona>(1);  // per device position
  int32_t Modbus_timeout = 0;  // milliseconds; the last device's line counts
  std::string Oscill_folder;
  std::vector<TList_Of_Sootv> Prozr_channels_arr = std::vector<TList_Of_Sootv>(1);  // 1..Kol_prozr_channels
  int32_t Kol_prozr_channels = 0;

  bool operator==(const TModbusCfg&) const = default;
};

// What a read noticed: where it stopped early, and what it refused. Each is one log line.
struct TModbusCfgLoadResult {
  std::vector<std::string> notes;
  bool file_found = false;
};

// Reads the bytes of a "Modbus.cfg" into a fresh table. Never raises.
TModbusCfgLoadResult LoadModbusCfgBytes(std::string_view bytes, TModbusCfg& cfg);
// Reads the file at that path (a missing file leaves every table empty) and writes each note
// to "log_service.txt" prefixed "Modbus.cfg: ". Never raises.
TModbusCfgLoadResult LoadModbusCfg(const std::string& path, TModbusCfg& cfg);

// The port text of the file as the device keeps it.
std::string MapModbusCfgPort(std::string_view text);

// Numbers every device, group and register tag in one running sequence (Poz_Alarm,
// Nachal_NOMER_REG/Konec_NOMER_REG, Nomer_IN_Values): the first device 101, its first
// group's tags from 103; one number is skipped before each group, one more before each
// further device.
void Numerate_modbus_values(TModbusCfg& cfg);

}  // namespace tamrel
