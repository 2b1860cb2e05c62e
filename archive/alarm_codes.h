// The state codes of the current-alarm rows with the level text and colour a raise gives,
// the wordings of a discrete tag's two states, and the two-decimal value text that alarm
// messages and the grid show.
#pragma once
#include <string>

namespace tamrel {

class Tx2;

// State codes: 0 normal, 1 discrete tag switched off, 2 warning, 3 alarm (discrete tags of
// importance 2 and 3; a higher importance raises with its own code), 10..13 analogue ranges.
enum : int {
  kAlarmNorm = 0,
  kAlarmOff = 1,
  kAlarmWarning = 2,
  kAlarmAlarm = 3,
  kAlarmHiHi = 10,
  kAlarmHi = 11,
  kAlarmLoLo = 12,
  kAlarmLo = 13,
};

inline constexpr const char* kTextNorm = "Норма";
inline constexpr const char* kColorNorm = "#D4EDDA";
inline constexpr const char* kColorOther = "#D1ECF1";  // a raise with a code not in the table

// Level text of a raise with the code; nullptr for a code whose raise keeps the row's text.
const char* AlarmLevelText(int code);
// Row colour of a raise with the code.
const char* AlarmLevelColor(int code);

// The tag's own wording of "on" and "off" ("Включение", "Отключение" when it has none).
std::string OnWording(const Tx2& t);
std::string OffWording(const Tx2& t);

// Fixed notation with two decimals and '.' ("12.50").
std::string FormatFixed2(double v);

}  // namespace tamrel
