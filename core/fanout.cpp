// The change fan-out: hands one changed value to every consumer in a fixed order. The gates
// and the order live here; what each consumer does lives behind its interface.
#include <cfloat>
#include <cmath>
#include <exception>
#include <string>

#include "core/consumers.h"
#include "core/display_name.h"
#include "core/log.h"
#include "core/numfmt.h"
#include "core/tag.h"
#include "core/utils.h"
#include "core/value_path.h"
#include "core/value_path_internal.h"
#include "core/value_texts.h"

namespace tamrel {

namespace {

constexpr uint32_t kUaStatusBad = 0x80000000u;
constexpr int kIecInvalid = 0x80;

// Cuts a formula result after the second digit that follows its first '.', without
// rounding; in exponent form only the mantissa is cut ("1.23456E20" -> "1.23E20").
std::string CutTwoDecimals(const std::string& s) {
  const size_t dot = s.find('.');
  if (dot == std::string::npos) return s;
  size_t digits_end = dot + 1;
  while (digits_end < s.size() && s[digits_end] >= '0' && s[digits_end] <= '9') ++digits_end;
  if (digits_end - dot - 1 <= 2) return s;
  return s.substr(0, dot + 3) + s.substr(digits_end);
}

float ToFloat(double v) {
  if (std::isnan(v)) return NAN;
  if (v > FLT_MAX) return INFINITY;
  if (v < -FLT_MAX) return -INFINITY;
  return static_cast<float>(v);
}

// Frees a compiled formula on every way out.
struct TreeHolder {
  IFormulaEngine& engine;
  TExprNode* tree;
  ~TreeHolder() {
    if (tree) engine.FreeExpression(tree);
  }
};

// 1. The formula step. x is the text this store handed to the fan-out (a store that came in
// meanwhile does not feed this one's formula). Returns the working text.
std::string RunFormula(Tx2& t, const std::string& work) {
  IFormulaEngine& engine = Consumers().formula.Get();
  std::lock_guard<std::mutex> formula_lock(FormulaLock());
  TreeHolder holder{engine, engine.CompileExpression(t.Formula)};
  if (!holder.tree) return work;  // no formula engine
  engine.SetStatus(holder.tree, 0);
  double x = 0;
  const bool is_number = ParseNumber(work, x);
  double r = 0;
  bool evaluated = false;
  if (is_number) {
    r = engine.EvalExpression(holder.tree, x);
    evaluated = std::isfinite(r) && engine.GetStatus(holder.tree) == 0;
  }
  TagGuard g(t);
  std::string& text = t.Text(g);
  if (evaluated) {
    text = FormatNumber(r);
    t.AsFloat(g) = r;
  } else if (is_number) {
    text = "??";  // an evaluation error leaves the tag invalid, never a stray number
  }
  std::string new_work = text;
  if (!evaluated) {
    new_work = "???";
    t.Quality(g) = 0;
  }
  if (ReadsAsNumber(text)) text = CutTwoDecimals(text);
  return new_work;
}

}  // namespace

void Izmen_perem_m(const std::string& name, int n, const std::string& text,
                   const std::string& old_text, const std::string& script) {
  (void)script;  // carried, not used
  FanOut(name, n, text, old_text, false);
}

void FanOut(const std::string& name, int n, const std::string& text, const std::string& old_text,
            bool restored) {
  CoreContext& c = Core();
  if (!c.ValidTag(n)) return;
  Tx2& t = c.Tx_arr[n];
  ConsumerRegistry& cons = Consumers();
  std::string work = text;
  const bool same_name = !t.perem.empty() && t.perem == name;

  // 1. Formula (not again for a restored value, which is already the formula's result).
  t.Step_izm.store(6, std::memory_order_relaxed);
  if (HasFormulaStep(t) && t.perem == name && !restored) work = RunFormula(t, work);

  // 2. Dead-band, 3. acknowledgement, 4. unchanged text: one look at the tag's state.
  double as_float = 0;
  uint8_t quality = 0;
  TDateTime source_ts = 0, server_ts = 0, restored_ts = 0;
  std::string text_now;
  bool first_arch_change = false;
  {
    TagGuard g(t);
    as_float = t.AsFloat(g);
    if (!t.diskr_perem) {
      if (!t.First_changed_Aperture(g)) {
        t.Last_value_in_Aperture(g) = as_float;
        t.First_changed_Aperture(g) = true;
      } else if (ReadsAsNumber(work)) {
        // The band holds back only a change between two numbers (a change from a bad text
        // always passes); a number that goes out is the reference for the next change.
        if (ReadsAsNumber(old_text) && t.Apertura > 0 &&
            std::fabs(t.Last_value_in_Aperture(g) - as_float) <= t.Apertura) {
          t.Step_izm.store(7, std::memory_order_relaxed);
          return;
        }
        t.Last_value_in_Aperture(g) = as_float;
      }
    }
    t.Step_izm.store(7, std::memory_order_relaxed);
    quality = t.Quality(g);
    if (t.diskr_perem && quality == 192 && t.First_changed_for_kvitir(g) &&
        ((t.Kvitir0 && as_float == 0) || (t.Kvitir1 && as_float == 1)) &&
        old_text.find('?') == std::string::npos) {
      t.Need_kvitir(g) = true;
    }
    if (quality == 192) t.First_changed_for_kvitir(g) = true;
    text_now = t.Text(g);
    if (text_now == old_text) {
      t.Step_izm.store(71, std::memory_order_relaxed);
      return;
    }
    source_ts = t.Source_timestamp1(g);
    server_ts = t.Server_timestamp1(g);
    restored_ts = t.Do_not_write_this_timestamp_to_arch_chg(g);
    first_arch_change = t.First_changed_for_arhiv_by_change(g);
  }
  const bool work_valid = IsValidValueText(work);
  double work_number = 0;
  const bool work_is_number = ParseNumber(work, work_number);

  // 5. OPC UA server.
  if (c.OPC_UA_srv_enabled.load(std::memory_order_relaxed) && same_name && n > 0) {
    t.Step_izm.store(72, std::memory_order_relaxed);
    const int kind = t.diskr_perem ? 0 : 10;
    const TDateTime src = Time_or_Now(source_ts), srv = Time_or_Now(server_ts);
    if (work_valid) {
      t.Step_izm.store(74, std::memory_order_relaxed);
      cons.opc_ua_server->Set_new_val_to_perem(kind, n, Int32Or(work, 0),
                                               work_is_number ? work_number : 0.0, 0, src, srv);
      t.Step_izm.store(77, std::memory_order_relaxed);
    } else {
      t.Step_izm.store(78, std::memory_order_relaxed);
      cons.opc_ua_server->Set_new_quality_to_perem(n, kUaStatusBad, src, srv);
      t.Step_izm.store(703, std::memory_order_relaxed);
    }
  }

  // 6. The servers of this tag.
  t.Step_izm.store(8, std::memory_order_relaxed);
  if (same_name && n > 0) {
    const int direction = t.Napravl_retrans_IEC_or_ModBus;
    const bool to_modbus = direction == 0 || direction == 2;
    const bool to_iec104 = direction == 0 || direction == 1;
    const bool iec104_on = c.IEC104_slave_enabled.load(std::memory_order_relaxed);
    const bool started = c.Service_started.load(std::memory_order_relaxed);
    const int kol_101 = c.Kol_iec101_slave.load(std::memory_order_relaxed);
    const int mb_type = t.MB_TypeReg.load(std::memory_order_relaxed);
    const int mb_reg = t.MB_NomerReg.load(std::memory_order_relaxed);

    // 6.1 IEC 61850.
    if (c.Iec61850_enabled.load(std::memory_order_relaxed) &&
        t.iec61850_tag_is.load(std::memory_order_relaxed)) {
      try {
        cons.iec61850->iec_61850_set_new_value_to_data_with_time(
            t.iec61850_L_DEV, t.iec61850_L_NODE, t.iec61850_L_DATA,
            ToFloat(work_is_number ? work_number : 0.0), work == "1", work_valid ? 0 : 2,
            Time_or_Now(source_ts));
      } catch (...) {
      }
      t.Step_izm.store(799, std::memory_order_relaxed);
    }
    // 6.2 MQTT.
    t.Step_izm.store(9, std::memory_order_relaxed);
    if (t.is_mqtt_publish_retrans.load(std::memory_order_relaxed)) {
      try {
        cons.mqtt->Publish_mqtt_value(n, work, true);
      } catch (...) {
      }
      t.Step_izm.store(10, std::memory_order_relaxed);
    }
    // 6.3 Coil.
    if (mb_type == 0) {
      if (to_modbus && (IsOnText(work) || IsOffText(work)))
        cons.modbus_images->Write_MB_images(n, work);
    } else if (mb_type == 1) {
      // 6.4 Discrete input.
      int v = 0, q = kIecInvalid;
      bool good_for_iec104 = false;
      if (IsOnText(work)) {
        v = 1;
        q = 0;
        if (to_modbus) cons.modbus_images->Write_MB_images(n, work);
        good_for_iec104 = iec104_on;
      } else {
        if (IsOffText(work)) {
          v = 0;
          q = 0;
          if (to_modbus) cons.modbus_images->Write_MB_images(n, work);
        }
        if (iec104_on && work_valid) {
          v = 0;
          q = 0;
          good_for_iec104 = true;
        }
      }
      if (good_for_iec104) {
        TagGuard g(t);
        t.olv_value_good_qality(g) = t.Text(g);
      }
      if (kol_101 > 0) {
        const int type_ts = t.IEC_Type_TS.load(std::memory_order_relaxed);
        bool send = true;
        int state = v;
        if (type_ts == 2) {
          state = v == 1 ? 2 : 1;
        } else if (type_ts == 3) {
          // The pair's halves are kept on the direct tag whatever the address; only the
          // sending needs an address.
          send = false;
          if (t.IEC_Type_Invers.load(std::memory_order_relaxed) == 0) {
            t.IEC_Value_pryamoe101.store(2 * v);
            state = t.IEC_Value_pryamoe101.load() + t.IEC_Value_obratnoje101.load();
            send = mb_reg > 0;
          } else {
            const int direct = t.IEC_Nomer_pryamoj.load(std::memory_order_relaxed);
            if (direct > 0 && c.ValidTag(direct)) {
              Tx2& d = c.Tx_arr[direct];
              d.IEC_Value_obratnoje101.store(v == 1 ? 1 : 0);
              state = d.IEC_Value_pryamoe101.load() + d.IEC_Value_obratnoje101.load();
              send = mb_reg > 0;
            }
          }
        } else if (type_ts > 3) {
          send = false;
        }
        if (send)
          cons.iec101->Set_101_value(mb_type, mb_reg, n, t.nomer_in_slave_101, state, 0.0,
                                     Now(), q);
      }
      t.Step_izm.store(11, std::memory_order_relaxed);
      if (iec104_on && to_iec104 && started) cons.iec104->Write_IEC104_point(n, work);
    } else if (mb_type == 4) {
      // 6.5 Register.
      t.Step_izm.store(12, std::memory_order_relaxed);
      if (started) {
        try {
          if (iec104_on && to_iec104) cons.iec104->Write_IEC104_point(n, work);
        } catch (const std::exception& e) {
          Write_log(std::string("Ошибка в изменении IEC_104_Slave ") + e.what(),
                    "log_service.txt");
        } catch (...) {
          Write_log("Ошибка в изменении IEC_104_Slave ", "log_service.txt");
        }
      }
      if (work_valid && to_modbus) {
        const int q = work_is_number ? 0 : kIecInvalid;
        if (kol_101 > 0)
          cons.iec101->Set_101_value(mb_type, mb_reg, n, t.nomer_in_slave_101, 0,
                                     work_is_number ? work_number : -123456789.0, Now(), q);
        cons.modbus_images->Write_MB_images(n, work);
      }
    }
  }

  // 7. Current change.
  t.Step_izm.store(14, std::memory_order_relaxed);
  if (c.Cur_change_enabled.load(std::memory_order_relaxed) && !t.Reg_Name.empty() &&
      !t.Obj_Rus_Name.empty() && !t.Obj_Eng_Name.empty()) {
    c.SetCurChange(name, n, old_text, work);
  }

  // 8. Day archives; a failing archive writer does not stop the fan-out. A value restored at
  // start carries the time it was saved with, which is no new change; "True" and "False" (a
  // coil write's texts) are recorded as 1 and 0.
  t.Step_izm.store(15, std::memory_order_relaxed);
  const bool old_valid = IsValidValueText(old_text);
  const bool restored_time_stamp = std::fabs(source_ts - restored_ts) <= 1e-9;
  const bool restored_time = restored_ts > 0 && restored_time_stamp;
  try {
    if (t.Arch_Izmen && work_valid && !restored_time) {
      double recorded = 0;
      if (!BoolOrNumber(work, recorded)) recorded = 0;
      cons.day_archive->Write_dtx_history(t.perem, 1, recorded);
    }
    if (t.Arch_Ghurnal && work_valid && old_valid) cons.day_archive->Write_reg_txt(n, work);
  } catch (const std::exception& e) {
    Write_log(std::string("Ошибка архива ") + t.perem + " " + e.what(), "log_service.txt");
  }

  // 9. Records, alarm history, Lua hook.
  t.Step_izm.store(16, std::memory_order_relaxed);
  const bool both_valid = (work_valid && old_valid) || t.analog_perem;
  const bool db_on = c.Use_DB_archive.load(std::memory_order_relaxed) &&
                     c.Kol_DB_archive.load(std::memory_order_relaxed) > 0;
  if (t.diskr_perem && db_on && t.archiv_to_bd && both_valid)
    cons.db_records->Event_to_db_change(n, source_ts > 4000 ? source_ts : Now());
  if (t.diskr_perem && t.importance == 1 && both_valid) {
    THistory_Alarms h;
    h.Zagolovok = TagDisplayName(t);
    h.type_alarm_Hi_or_Lo = 1;
    if (as_float == 0) {
      h.importance = 1;
      h.Text1 = t.Text0.empty() ? "Отключение" : t.Text0;
      h.New_alarm = false;
    } else if (as_float == 1) {
      h.importance = 1;
      h.Text1 = t.Text1.empty() ? "Включение" : t.Text1;
      h.New_alarm = true;
    }
    cons.alarm_history->Add_history_alarm(h);
  }
  if (db_on && t.archiv_to_bd_on_changing && first_arch_change) {
    bool due = true;
    if (t.Is_control_Arhivir_not_often.load(std::memory_order_relaxed)) {
      // Spacing on the monotonic clock; the date-time is kept for display.
      TagGuard g(t);
      int64_t& last_ms = t.Last_arhiv_by_change_mono_ms(g);
      due = MonoElapsed(last_ms, t.Arhivir_not_often * 1000.0);
      if (due) {
        last_ms = MonoMs();
        t.Last_time_arhiv_by_change(g) = Now();
      }
    }
    if (due && !restored_time_stamp)
      cons.db_records->Write_chg_to_db(n, quality, as_float, Time_or_Now(source_ts));
  }
  {
    TagGuard g(t);
    t.First_changed_for_arhiv_by_change(g) = true;
  }
  if (both_valid && t.Find_scriptLUA.load(std::memory_order_relaxed)) cons.lua->RunTagLuaScript(n);
  t.Step_izm.store(17, std::memory_order_relaxed);
}

}  // namespace tamrel
