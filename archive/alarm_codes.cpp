/*
 * Turns an alarm state code into the level text and row colour that a raise writes, supplies a
 * discrete tag's on and off wordings with fixed defaults when the tag's own texts are empty, and
 * formats values with two decimals for alarm messages and the grid.
 */
#include "archive/alarm_codes.h"

#include <cmath>
#include <charconv>

#include "core/numfmt.h"
#include "core/tag.h"

namespace tamrel {

const char* AlarmLevelText(int code) {
  switch (code) {
    case kAlarmNorm: return kTextNorm;
    case kAlarmWarning: return "Предупреждение";
    case kAlarmAlarm: return "Авария";
    case kAlarmHiHi: return "Верхний аварийный диапазон";
    case kAlarmHi: return "Верхний предупредительный диапазон";
    case kAlarmLoLo: return "Нижний аварийный диапазон";
    case kAlarmLo: return "Нижний предупредительный диапазон";
    // kAlarmOff and every code not listed land here, so a raise with them keeps whatever text the
    // row already had.
    default: return nullptr;
  }
}

const char* AlarmLevelColor(int code) {
  switch (code) {
    case kAlarmNorm: return kColorNorm;
    // The three warning-type codes share one colour and the three alarm-type codes share another.
    case kAlarmWarning:
    case kAlarmHi:
    case kAlarmLo: return "#FFF3CD";
    case kAlarmAlarm:
    case kAlarmHiHi:
    case kAlarmLoLo: return "#F8D7DA";
    default: return kColorOther;
  }
}

std::string OnWording(const Tx2& t) { return t.Text1.empty() ? "Включение" : t.Text1; }
std::string OffWording(const Tx2& t) { return t.Text0.empty() ? "Отключение" : t.Text0; }

std::string FormatFixed2(double v) {
  // Infinities and NaN have no fixed two-decimal form, so they and a failed conversion fall back
  // to FormatNumber.
  if (!std::isfinite(v)) return FormatNumber(v);
  char buf[352];  // room for the largest double in fixed notation
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) return FormatNumber(v);
  return std::string(buf, r.ptr);
}

}  // namespace tamrel
