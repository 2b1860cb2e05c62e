#include "archive/alarm_codes.h"

#include <cmath>
#include <cstdio>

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
    default: return nullptr;
  }
}

const char* AlarmLevelColor(int code) {
  switch (code) {
    case kAlarmNorm: return kColorNorm;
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

const std::string& DisplayName(const Tx2& t) { return t.Rus_name.empty() ? t.perem : t.Rus_name; }

std::string FormatFixed2(double v) {
  if (!std::isfinite(v)) return FormatNumber(v);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return FormatNumber(v);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tamrel
